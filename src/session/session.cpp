#include "session/session.hpp"

#include "core/log.hpp"
#include "net/http_client.hpp"
#include "session/rest.hpp"

#include <boost/asio/this_coro.hpp>

namespace sorvel::session {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// The e-mail address goes into a log line as typed, but a control character in it could end
// the line early and forge the next one, so those are shown escaped.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// Compact, keys in ascending order. The page's arguments arrive as JSON, so the texts are UTF-8;
// anything else would be replaced rather than abort the command.
std::string body_text(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, const char* key) {
  const json* m = member(object, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The service's "message" when it gave a non-empty one, else the fixed text. An empty message
// would fail the command with no text to show, which looks like nothing happened.
std::string refusal(const json& body, std::string_view fallback) {
  const std::string* message = string_member(body, "message");
  return message && !message->empty() ? *message : std::string(fallback);
}

}  // namespace

nlohmann::ordered_json LoginTokens::to_json() const {
  nlohmann::ordered_json out;
  out["accessToken"] = access_token;
  out["refreshToken"] = refresh_token;
  return out;
}

asio::awaitable<Result<LoginTokens>> login(SessionTargets targets, std::string email,
                                           std::string password) {
  std::string backend = targets.store->lock()->sorvelBackendUrl;
  std::string address = rest_url(backend, kLoginPath);
  log::info("[IPC] login attempt { email: " + printable(email) + ", url: " + address + " }");

  // Every argument of a coroutine call is a named value: GCC 12 mishandles temporaries of
  // class type inside a co_await expression (copies that share buffers, double destruction).
  json request = json::object();
  request["email"] = std::move(email);
  request["password"] = std::move(password);
  std::optional<std::string> request_body = body_text(request);
  net::HttpClient client(co_await asio::this_coro::executor);
  std::vector<net::HttpClient::Header> no_headers;
  auto response = co_await client.post(address, std::move(no_headers), std::move(request_body));
  if (!response) co_return Error{response.error()};
  auto body = net::read_json(response.value());  // before the status is looked at
  if (!body) co_return Error{body.error()};

  const std::string* access = string_member(body.value(), "access_token");
  log::info("[IPC] login response { status: " + response.value().status_text() +
            ", hasToken: " + (access ? "true" : "false") + " }");
  if (!response.value().success()) co_return Error{refusal(body.value(), kLoginFailed)};
  if (!access) co_return Error{std::string(kNoAccessToken)};
  const std::string* refresh = string_member(body.value(), "refresh_token");
  LoginTokens tokens{*access, refresh ? *refresh : std::string()};

  {
    auto settings = targets.store->lock();
    settings->accessToken = tokens.access_token;
    settings->refreshToken = tokens.refresh_token;  // no refresh token clears the old one
    settings.save();
  }
  relay_cmd::Connect connect;
  {
    auto settings = targets.store->lock();
    connect = relay_cmd::Connect{settings->sorvelBackendUrl, tokens.access_token, settings->apiKey};
  }
  log::info("[IPC] connecting relay to " + connect.url);
  if (!co_await targets.relay_tx.send(std::move(connect))) {
    co_return Error{std::string(kChannelClosed)};
  }
  co_return tokens;
}

asio::awaitable<Result<std::nullptr_t>> refresh_session(SessionTargets targets) {
  std::string backend, refresh_token, api_key;
  {
    auto settings = targets.store->lock();
    backend = settings->sorvelBackendUrl;
    refresh_token = settings->refreshToken;
    api_key = settings->apiKey;
  }
  if (refresh_token.empty()) co_return Error{std::string(kNoRefreshTokenAvailable)};

  json request = json::object();
  request["refresh_token"] = refresh_token;
  std::string address = rest_url(backend, kRefreshPath);
  std::optional<std::string> request_body = body_text(request);
  net::HttpClient client(co_await asio::this_coro::executor);
  std::vector<net::HttpClient::Header> no_headers;
  auto response =
      co_await client.post(std::move(address), std::move(no_headers), std::move(request_body));
  if (!response) co_return Error{response.error()};
  auto body = net::read_json(response.value());
  if (!body) co_return Error{body.error()};
  if (!response.value().success()) co_return Error{refusal(body.value(), kRefreshFailed)};

  // The refreshed pair lies under "data", unlike the sign-in answer.
  static const json no_data = json::object();
  const json* data = member(body.value(), "data");
  if (!data || !data->is_object()) data = &no_data;
  const std::string* access = string_member(*data, "access_token");
  if (!access) co_return Error{std::string(kNoRefreshedAccessToken)};
  const std::string* refresh = string_member(*data, "refresh_token");
  if (!refresh) co_return Error{std::string(kNoRefreshedRefreshToken)};

  AgentSettings copy;
  {
    auto settings = targets.store->lock();
    settings->accessToken = *access;
    settings->refreshToken = *refresh;
    settings.save();
    copy = *settings;
  }
  emit_settings_updated(*targets.events, copy);
  relay_cmd::Connect connect{backend, *access, api_key};
  if (!co_await targets.relay_tx.send(std::move(connect))) {
    co_return Error{std::string(kChannelClosed)};
  }
  co_return nullptr;
}

asio::awaitable<void> logout(SessionTargets targets) {
  std::string backend, access_token;
  {
    auto settings = targets.store->lock();
    backend = settings->sorvelBackendUrl;
    access_token = settings->accessToken;
  }
  if (access_token.empty()) co_return;

  std::vector<net::HttpClient::Header> headers;
  headers.push_back({"Authorization", "Bearer " + access_token});
  std::string address = rest_url(backend, kLogoutPath);
  net::HttpClient client(co_await asio::this_coro::executor);
  auto response = co_await client.post(std::move(address), std::move(headers), std::nullopt);
  // Any answer will do: the service has had its chance to revoke the session.
  if (!response) {
    log::error("[IPC] logout: failed to revoke session on the backend: " + response.error());
  }
}

}  // namespace sorvel::session
