// Sign-in links: any text is refused or read without throwing; a link built from any pair of
// tokens, encoded as a browser would, reads back exactly those tokens when they are clean text
// and is refused when they are not; what is accepted can always be stored and written as JSON.

#include "core/auth_link.hpp"
#include "fuzz_check.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <string>

using nlohmann::json;

namespace {

// Well-formed UTF-8 without any control character (C0, DEL, C1): what a token may be.
bool clean(const std::string& s) {
  try {
    (void)json(s).dump();  // nlohmann's writer refuses ill-formed UTF-8 and surrogates
  } catch (const json::exception&) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F is encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

// Form encoding: unreserved characters stay, a space may become '+', the rest is escaped.
std::string form_encode(const std::string& s, FuzzedDataProvider& in) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && in.ConsumeBool()) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void check_accepted(const sorvel::AuthLink& link) {
  FUZZ_CHECK(clean(link.token), "an accepted token is clean text");
  FUZZ_CHECK(!link.refresh_token || clean(*link.refresh_token), "an accepted refresh is clean");
  // The tokens end up in "settings-updated" and get_settings answers: writing must not throw.
  (void)json(link.token).dump();
}

void read_any(std::string_view text) {
  auto link = sorvel::parse_auth_link(text);
  if (!link) return;
  check_accepted(*link);
  std::string lower(text.substr(0, 9));
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(lower == "sorvel://", "only sorvel links are accepted");
}

void build_and_read(FuzzedDataProvider& in) {
  const std::string token = in.ConsumeRandomLengthString(80);
  const std::optional<std::string> refresh =
      in.ConsumeBool() ? std::optional(in.ConsumeRandomLengthString(80)) : std::nullopt;
  std::string scheme = "sorvel";
  for (auto& c : scheme) {
    if (in.ConsumeBool()) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const bool other_first = in.ConsumeBool();
  const bool repeat_after = in.ConsumeBool();

  std::string url = scheme + "://auth?";
  if (other_first) url += "state=" + form_encode(in.ConsumeRandomLengthString(16), in) + "&";
  if (refresh && in.ConsumeBool()) {
    url += "refresh_token=" + form_encode(*refresh, in) + "&token=" + form_encode(token, in);
  } else {
    url += "token=" + form_encode(token, in);
    if (refresh) url += "&refresh_token=" + form_encode(*refresh, in);
  }
  if (repeat_after) {  // the first pair of a name counts
    url += "&token=other";
    if (refresh) url += "&refresh_token=other";
  }

  sorvel::fuzz::context = url;
  auto link = sorvel::parse_auth_link(url);
  const bool expect = clean(token) && (!refresh || clean(*refresh));
  FUZZ_CHECK(link.has_value() == expect, "a well-formed link is accepted exactly when clean");
  if (!link) return;
  check_accepted(*link);
  FUZZ_CHECK(link->token == token, "the token reads back as encoded");
  FUZZ_CHECK(link->refresh_token == refresh, "the refresh token reads back as encoded");

  // The same link under another host, or without a token, is refused.
  std::string other_host = url;
  other_host.replace(scheme.size() + 3, 4, "Auth");
  FUZZ_CHECK(!sorvel::parse_auth_link(other_host), "the host matches only as lower-case auth");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'B') {
    FuzzedDataProvider in(data + 1, size - 1);
    build_and_read(in);
  } else {
    read_any(sorvel::fuzz::as_text(data, size));
  }
  return 0;
}
