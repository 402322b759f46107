#pragma once
// Who may reach the settings page that the agent serves on loopback: the pure checks, kept
// apart from the server so that each rule is tested on its own.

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

// The value of cookie `name` in a Cookie header, if present.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// A fresh secret: 256 random bits as 64 lower-case hexadecimal digits.
std::string random_secret();

// Compares two secrets in time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace sorvel::shell
