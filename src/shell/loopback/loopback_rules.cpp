/*
 * Decides who may use the page, from plain strings and a clock value passed in by the caller. The
 * free functions are stateless checks of a Host, an Origin, a peer address and a first message.
 * PageAccess holds the state: make_key stores a key, trade_key swaps it for a session, and resume
 * renews that session. Both of its deques grow at the back and are trimmed at the front, so the
 * entry dropped is the one made or used longest ago.
 */
#include "shell/loopback/loopback_rules.hpp"

#include "core/ascii.hpp"
#include "core/platform.hpp"

#include <openssl/crypto.h>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace sorvel::shell {
namespace {

// A port as written after the colon: 1 to 5 digits, at most 65535.
bool is_port(std::string_view text) {
  // The length cap comes before the conversion, so std::stoul sees at most 99999 and cannot
  // overflow. An empty text fails too, which refuses "localhost:".
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoul(std::string(text)) <= 65535;
}

}  // namespace

bool is_loopback_host(std::string_view host_header) {
  const std::string host = lower(host_header);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host.compare(0, name.size(), name) != 0) continue;
    const std::string_view rest = std::string_view(host).substr(name.size());
    if (rest.empty()) return true;
    // The first name that matches decides, as none of the three is a prefix of another.
    // "localhost:8080" passes, while "localhost.example" fails because its rest starts with a dot.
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

std::optional<PageHello> read_page_hello(std::string_view text) {
  // Room for a hello and some white space; larger input is not parsed at all.
  constexpr std::size_t kMaxHello = 256;
  if (text.size() > kMaxHello) return std::nullopt;
  const auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse gives a discarded value, which is no object. Exactly two members
  // means that a hello with both a key and a session, three members, is refused.
  if (!message.is_object() || message.size() != 2) return std::nullopt;
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string() || *kind != "hello") return std::nullopt;
  for (auto [name, with] :
       {std::pair{"key", PageHello::With::key}, std::pair{"session", PageHello::With::session}}) {
    const auto secret = message.find(name);
    if (secret == message.end()) continue;
    if (!secret->is_string()) return std::nullopt;
    const auto& value = secret->get_ref<const std::string&>();
    const bool hex = value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) return std::nullopt;
    return PageHello{with, value};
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
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // The sizes must match first, since CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string PageAccess::make_key(Clock::time_point now) {
  auto key = random_secret();
  keys_.push_back({key, now});
  while (keys_.size() > limits_.max_keys) keys_.pop_front();
  return key;
}

std::optional<std::string> PageAccess::trade_key(std::string_view key, Clock::time_point now) {
  auto it = std::find_if(keys_.begin(), keys_.end(),
                         [&](const Entry& e) { return secrets_equal(e.secret, key); });
  if (it == keys_.end()) return std::nullopt;
  const bool fresh = now - it->at < limits_.key_lifetime;
  // The key is erased before its age is acted on, so an expired key is removed by the attempt as
  // well. At exactly key_lifetime it has already expired.
  keys_.erase(it);
  if (!fresh) return std::nullopt;
  auto session = random_secret();
  sessions_.push_back({session, now});
  while (sessions_.size() > limits_.max_sessions) sessions_.pop_front();
  return session;
}

bool PageAccess::resume(std::string_view session, Clock::time_point now) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const Entry& e) { return secrets_equal(e.secret, session); });
  if (it == sessions_.end()) return false;
  if (now - it->at >= limits_.session_idle) {
    sessions_.erase(it);
    return false;
  }
  // The secret is copied out before erase invalidates the iterator. Putting it back at the end
  // keeps the deque in order of last use, which the trimming in trade_key relies on.
  Entry used{it->secret, now};
  sessions_.erase(it);
  sessions_.push_back(std::move(used));
  return true;
}

}  // namespace sorvel::shell
