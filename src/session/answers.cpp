/*
 * Turns the HTTP answers to sign-in and refresh into tokens or an error. Both readers parse the
 * body, then check the status, then look for the tokens, so a refusal can carry the service's own
 * text. The lifetime is optional: a missing or odd one does not fail the answer.
 */
#include "session/answers.hpp"

#include "core/json_text.hpp"

namespace sorvel::session {
namespace {

using json = nlohmann::json;

// The service's "message" when it gave a non-empty one, else the fixed text. An empty message
// would fail the command with no text to show, which looks like nothing happened.
std::string refusal(const json& body, std::string_view fallback) {
  const std::string* message = string_member(body, "message");
  return message && !message->empty() ? *message : std::string(fallback);
}

}  // namespace

LoginAnswer read_login_answer(const net::HttpClient::Response& response) {
  auto body = net::read_json(response);
  if (!body) return {std::nullopt, std::move(body).failure()};
  const std::string* access = string_member(body.value(), "access_token");
  // A refused sign-in still reports whether a token was in the body, so has_token can be true
  // beside an error.
  if (!response.success())
    return {access != nullptr, Error{refusal(body.value(), kLoginFailed), ErrorKind::refused}};
  if (!access) return {false, Error{std::string(kNoAccessToken), ErrorKind::invalid}};
  const std::string* refresh = string_member(body.value(), "refresh_token");
  return {true,
          LoginTokens{*access, refresh ? *refresh : std::string(), token_lifetime(body.value())}};
}

std::optional<std::chrono::seconds> token_lifetime(const json& holder) {
  const json* value = find_member(holder, "expires_in");
  if (!value || !value->is_number()) return std::nullopt;
  const double seconds = value->get<double>();
  constexpr double kYear = 365.0 * 24 * 3600;
  // Negated so that NaN fails too, and tested before the cast, which is undefined for a double out
  // of range. 0.5 gives none; 3599.9 passes and is cut to 3599.
  if (!(seconds >= 1 && seconds <= kYear)) return std::nullopt;
  return std::chrono::seconds(static_cast<long long>(seconds));
}

bool refuses_refresh_token(unsigned status) {
  // 401 gives true; 429 and 503 give false.
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

Result<LoginTokens> read_refresh_answer(const net::HttpClient::Response& response) {
  auto body = net::read_json(response);
  if (!body) return std::move(body).failure();
  if (!response.success()) return Error{refusal(body.value(), kRefreshFailed), ErrorKind::refused};
  // The refreshed pair lies under "data", unlike the sign-in answer.
  static const json no_data = json::object();
  const json* data = find_member(body.value(), "data");
  // With "data" absent or not an object, the lookups below run on an empty object and end in the
  // missing access token error.
  if (!data || !data->is_object()) data = &no_data;
  const std::string* access = string_member(*data, "access_token");
  if (!access) return Error{std::string(kNoRefreshedAccessToken), ErrorKind::invalid};
  const std::string* refresh = string_member(*data, "refresh_token");
  if (!refresh) return Error{std::string(kNoRefreshedRefreshToken), ErrorKind::invalid};
  return LoginTokens{*access, *refresh, token_lifetime(*data)};
}

}  // namespace sorvel::session
