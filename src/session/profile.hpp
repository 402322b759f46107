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

// Whether a profile answer's status says the token itself is not accepted (401, 403), rather
// than that the service could not answer now.
bool profile_refuses_token(unsigned status);

// What the service said of a link's token: its account, or why not, and whether the service
// refused the token (profile_refuses_token) rather than could not be asked.
struct LinkLookup {
  Result<LinkAccount> account;
  bool refused = false;
};

// GETs the profile with "Authorization: Bearer <token>", within the client's bounds (time and
// answer size). Never logs the token.
boost::asio::awaitable<LinkLookup> look_up_link_account(std::string backend_url, std::string token,
                                                        net::HttpOptions http);

// look_up_link_account's account alone.
boost::asio::awaitable<Result<LinkAccount>> fetch_link_account(std::string backend_url,
                                                               std::string token,
                                                               net::HttpOptions http);

}  // namespace sorvel::session
