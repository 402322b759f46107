#include "shell/page/scope.hpp"

#include "sorvel/identity.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace sorvel::shell {

namespace {

const HttpOrigin kProduction{"https", std::string(identity::kProductionHost), 443};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The origin of an absolute URL whose scheme `http_scheme` maps to "http" or "https"; none for
// user information, hosts that are not a name or an IPv4 address, and unreadable ports.
template <typename MapScheme>
std::optional<HttpOrigin> origin_of(std::string_view url, MapScheme http_scheme) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (u.has_userinfo()) return std::nullopt;
  if (u.host_type() != boost::urls::host_type::name &&
      u.host_type() != boost::urls::host_type::ipv4)
    return std::nullopt;
  std::string scheme = http_scheme(lower(std::string(u.scheme())));
  // The decoded host: percent escapes must not smuggle another name past the comparison.
  std::string host = lower(u.encoded_host().decode());
  if (host.empty()) return std::nullopt;
  unsigned port = 0;
  if (u.has_port()) {
    auto text = u.port();
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  } else if (scheme == "https") {
    port = 443;
  } else if (scheme == "http") {
    port = 80;
  } else {
    return std::nullopt;
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return HttpOrigin{std::move(scheme), std::move(host), port};
}

}  // namespace

std::optional<HttpOrigin> service_origin(std::string_view backend_url) {
  return origin_of(backend_url, [](const std::string& scheme) -> std::string {
    if (scheme == "ws") return "http";
    if (scheme == "wss") return "https";
    return "";
  });
}

std::vector<HttpOrigin> http_scope_for(std::string_view backend_url) {
  std::vector<HttpOrigin> scope{kProduction};
  if (auto configured = service_origin(backend_url); configured && *configured != kProduction)
    scope.push_back(std::move(*configured));
  return scope;
}

bool is_url_in_scope(std::string_view url, const std::vector<HttpOrigin>& scope) {
  auto origin = origin_of(url, [](std::string scheme) { return scheme; });
  return origin && std::find(scope.begin(), scope.end(), *origin) != scope.end();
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
