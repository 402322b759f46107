#pragma once
// What the service's answers to sign-in and refresh mean, as pure functions of the response:
// the commands act on the result, and tests and the fuzz target check every answer directly.

#include "net/http_client.hpp"
#include "session/session.hpp"

#include <chrono>
#include <optional>

namespace sorvel::session {

struct LoginAnswer {
  // Set once the body has been read as JSON (the command then writes its "login response"
  // line): whether the body holds a string "access_token".
  std::optional<bool> has_token;
  Result<LoginTokens> tokens;
};

// The body is read as JSON before the status is looked at; a body that is not JSON fails with
// the HTTP client's text. A refusal fails with the service's non-empty "message", else the
// fixed text. The refresh token is empty when the service sent none.
LoginAnswer read_login_answer(const net::HttpClient::Response& response);

// Whether a status answering a refresh refuses the refresh token itself: a 4xx other than 408
// (Request Timeout) and 429 (Too Many Requests), which say "not now" rather than "never".
bool refuses_refresh_token(unsigned status);

// "expires_in" of the object: a whole number of seconds from 1 up to a year; none otherwise.
std::optional<std::chrono::seconds> token_lifetime(const nlohmann::json& holder);

// As above, with both tokens required under "data".
Result<LoginTokens> read_refresh_answer(const net::HttpClient::Response& response);

}  // namespace sorvel::session
