#pragma once
// Whose account a sign-in link's token belongs to: the service's profile, asked with that token
// before the user is asked to accept the link.

#include "core/auth_link.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace sorvel::session {

inline constexpr std::string_view kProfilePath = "/user/profile";

// Error texts of the check itself; the rest come from the HTTP client.
inline constexpr std::string_view kProfileUnreadable = "The service's profile names no account";

// What a profile answer says: the account on a 2xx answer whose body names one; otherwise
// "The service answered <status>", the HTTP client's text for a body that is not JSON, or
// kProfileUnreadable.
Result<LinkAccount> read_profile_answer(const net::HttpClient::Response& response);

// GETs the profile with "Authorization: Bearer <token>", within the client's bounds (time and
// answer size). Never logs the token.
boost::asio::awaitable<Result<LinkAccount>> fetch_link_account(std::string backend_url,
                                                               std::string token,
                                                               net::HttpOptions http);

}  // namespace sorvel::session
