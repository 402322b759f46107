#pragma once
// The service gets the password, the tokens and the API key: over plain http:// or ws:// anyone
// on the way could read them. Clear text is only for the local service on this computer.

#include <optional>
#include <string>
#include <string_view>

namespace sorvel {

inline constexpr std::string_view kClearTextRefused =
    "The service address must begin with https:// or wss://; http:// and ws:// are only for a "
    "service on this computer (localhost, 127.0.0.1, ::1)";

// True when the URL's host never leaves this computer: "localhost" (any letter case), an IPv4
// address in 127.0.0.0/8 or the IPv6 address ::1. Other spellings (a trailing dot, a decimal or
// octal form, an IPv4-mapped address) are not recognised and so count as remote, as does a text
// with characters a URI cannot hold.
bool has_loopback_host(std::string_view url);

// Why a request to this service address must not be made: the text above for an http:// or
// ws:// address (scheme in any case) whose host is not loopback, or for one that cannot be
// read well enough to tell; nullopt otherwise. Other schemes are not this check's business.
std::optional<std::string> clear_text_address_error(std::string_view url);

}  // namespace sorvel
