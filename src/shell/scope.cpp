#include "shell/scope.hpp"

#include "sorvel/identity.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace sorvel::shell {

std::vector<HttpOrigin> default_http_scope() {
  return {{"https", std::string(identity::kProductionHost), 443}, {"http", "localhost", 8080}};
}

bool is_url_in_scope(std::string_view url, const std::vector<HttpOrigin>& scope) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (u.has_userinfo()) return false;
  if (u.host_type() != boost::urls::host_type::name &&
      u.host_type() != boost::urls::host_type::ipv4)
    return false;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The decoded host: percent escapes must not smuggle another name past the comparison.
  std::string host = u.encoded_host().decode();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  unsigned port = 0;
  if (u.has_port()) {
    auto text = u.port();
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
  } else if (scheme == "https") {
    port = 443;
  } else if (scheme == "http") {
    port = 80;
  } else {
    return false;
  }
  return std::any_of(scope.begin(), scope.end(), [&](const HttpOrigin& o) {
    return o.scheme == scheme && o.host == host && o.port == port;
  });
}

bool is_openable_link(std::string_view url) {
  // By hand rather than with std::regex: its backtracking matcher recurses once per character
  // and overflows the GTK thread's stack on a link of some 30,000 characters, and these links
  // can come from the service (a version notice's download link).
  if (url.size() > kMaxOpenableLink) return false;
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "https://",
                                                                "http://"};
  const auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (auto prefix : kPrefixes) {
    if (url.substr(0, prefix.size()) != prefix) continue;
    // A word character, then at least one more character that is not a line break: the
    // pattern "^(prefix\w+).+" asks no more than that.
    const auto rest = url.substr(prefix.size());
    return rest.size() >= 2 && word(rest[0]) && rest[1] != '\n' && rest[1] != '\r';
  }
  return false;
}

}  // namespace sorvel::shell
