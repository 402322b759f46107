#pragma once
// The service's REST addresses, derived from the backend setting (a WebSocket address).

#include <string>
#include <string_view>

namespace sorvel::session {

inline constexpr std::string_view kLoginPath = "/user/auth/login";
inline constexpr std::string_view kRefreshPath = "/user/auth/refresh";
inline constexpr std::string_view kLogoutPath = "/user/auth/logout";

// Every "wss://" becomes "https://", then every "ws://" becomes "http://". Anything else passes
// unchanged, so an address that is already HTTP keeps working.
std::string rest_base(std::string_view backend_url);

// rest_base without its trailing slashes, followed by the path.
std::string rest_url(std::string_view backend_url, std::string_view path);

}  // namespace sorvel::session
