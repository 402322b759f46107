#pragma once
// Who may reach the settings page that the agent serves on loopback: the pure checks, kept
// apart from the server so that each rule is tested on its own.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::shell {

// True when a Host header names a loopback host: 127.0.0.1, localhost or [::1], with any port
// or none (an SSH tunnel may forward another port). Any other name is refused, so a DNS name
// rebound to 127.0.0.1 never reaches the page.
bool is_loopback_host(std::string_view host_header);

// True when a WebSocket upgrade's Origin is the page's own: http:// and exactly the host and
// port of the request's Host header (which must itself be a loopback host).
bool is_same_origin(std::string_view origin, std::string_view host_header);

// True when the peer's address is a loopback address (127.0.0.0/8, ::1, or 127.x mapped into
// IPv6). The server listens on 127.0.0.1 only; this holds even if that ever changes.
bool is_loopback_client(std::string_view address);

// A socket's first message as the page sends it: {"kind":"hello","key":"<secret>"} or
// {"kind":"hello","session":"<secret>"}, a secret being 64 lower-case hexadecimal digits.
// Anything else (other members, other kinds, longer than a hello can be) is none.
struct PageHello {
  enum class With { key, session } with;
  std::string secret;
};
std::optional<PageHello> read_page_hello(std::string_view text);

// A fresh secret: 256 random bits as 64 lower-case hexadecimal digits.
std::string random_secret();

// Compares two secrets in time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

// Who holds the page: single-use keys handed out by "Open settings", and the sessions they were
// traded for. A key travels in the URL's fragment (never sent in a request) and the page keeps
// its session in sessionStorage, which belongs to one origin (so one port): no other server on
// 127.0.0.1 that the browser visits is given either. Pure and not thread-safe; time is given.
class PageAccess {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    Clock::duration key_lifetime = std::chrono::minutes(1);  // an unused key then fails
    Clock::duration session_idle = std::chrono::hours(8);    // a session unused this long ends
    std::size_t max_keys = 16;     // keys not used yet; making one more drops the oldest
    std::size_t max_sessions = 4;  // live sessions; one more ends the least recently used
  };

  explicit PageAccess(Limits limits) : limits_(limits) {}

  std::string make_key(Clock::time_point now);
  // A key that was made, is not used yet and has not expired: used up, traded for a session.
  std::optional<std::string> trade_key(std::string_view key, Clock::time_point now);
  // A session that has not ended: true, and it counts as used now.
  bool resume(std::string_view session, Clock::time_point now);

 private:
  struct Entry {
    std::string secret;
    Clock::time_point at;  // keys: when made; sessions: when last used
  };
  Limits limits_;
  std::deque<Entry> keys_;
  std::deque<Entry> sessions_;  // least recently used first
};

}  // namespace sorvel::shell
