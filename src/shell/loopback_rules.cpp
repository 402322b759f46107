/*
 * Stateless checks and helpers that work on the text of a request: its Host, Origin, peer address
 * and cookies, plus the making and comparing of secrets. Host and Origin are compared in lower
 * case, and input that cannot be read counts as a refusal or as no value, not as an error.
 */
#include "shell/loopback_rules.hpp"

#include "core/platform.hpp"

#include <openssl/crypto.h>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace sorvel::shell {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A port as written after the colon: 1 to 5 digits, at most 65535.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoul(std::string(text)) <= 65535;
}

}  // namespace

bool is_loopback_host(std::string_view host_header) {
  const std::string host = lower(host_header);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // A host shorter than the name compares unequal here, so the substr below never starts past
    // the end.
    if (host.compare(0, name.size(), name) != 0) continue;
    const std::string_view rest = std::string_view(host).substr(name.size());
    if (rest.empty()) return true;
    return rest.front() == ':' && is_port(rest.substr(1));
  }
  return false;
}

bool is_same_origin(std::string_view origin, std::string_view host_header) {
  if (!is_loopback_host(host_header)) return false;
  return lower(origin) == "http://" + lower(host_header);
}

bool is_loopback_client(std::string_view address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip.is_loopback();
}

std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name) {
  // "a=1; b=2": pairs separated by ";" with optional spaces.
  while (!cookie_header.empty()) {
    // Without a further ";" the end is npos: substr then takes all that is left and the header
    // becomes empty, which ends the loop.
    const auto end = cookie_header.find(';');
    std::string_view pair = cookie_header.substr(0, end);
    cookie_header =
        end == std::string_view::npos ? std::string_view() : cookie_header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto eq = pair.find('=');
    // The whole name must match, and the first match wins. Only the first "=" splits the pair, so
    // "a=b=c" gives "b=c" for a.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name)
      return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string random_secret() {
  std::array<unsigned char, 32> bytes{};
  platform::random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first, so the byte 0xa7 becomes "a7" and 32 bytes give 64 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sorvel::shell
