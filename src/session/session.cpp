#include "session/session.hpp"

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"
#include "session/answers.hpp"
#include "session/rest.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace sorvel::session {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// Compact, keys in ascending order. The page's arguments arrive as JSON, so the texts are UTF-8;
// anything else would be replaced rather than abort the command.
std::string body_text(const json& body) {
  return compact_json(body);
}

// Runs the blocking write on the ordered worker; the command resumes on its own executor once
// the record is written.
asio::awaitable<void> write_settings(const SessionTargets& targets, PendingSave save) {
  std::function<void()> write = [store = targets.store, save = std::move(save)] {
    store->write(save);
  };
  // Named: GCC 12 mishandles class temporaries inside a co_await expression.
  auto written = targets.writer->async_run(std::move(write), asio::use_awaitable);
  co_await std::move(written);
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
  net::HttpClient client(co_await asio::this_coro::executor, targets.http);
  std::vector<net::HttpClient::Header> no_headers;
  auto response = co_await client.post(address, std::move(no_headers), std::move(request_body));
  if (!response) co_return Error{response.error()};
  LoginAnswer answer = read_login_answer(response.value());
  if (answer.has_token) {
    log::info("[IPC] login response { status: " + response.value().status_text() +
              ", hasToken: " + (*answer.has_token ? "true" : "false") + " }");
  }
  if (!answer.tokens) co_return Error{answer.tokens.error()};
  LoginTokens tokens = std::move(answer.tokens).value();

  PendingSave save = targets.store->update([&](AgentSettings& settings) {
    settings.accessToken = tokens.access_token;
    settings.refreshToken = tokens.refresh_token;  // no refresh token clears the old one
  });
  co_await write_settings(targets, std::move(save));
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
  net::HttpClient client(co_await asio::this_coro::executor, targets.http);
  std::vector<net::HttpClient::Header> no_headers;
  auto response =
      co_await client.post(std::move(address), std::move(no_headers), std::move(request_body));
  if (!response) co_return Error{response.error()};
  auto answer = read_refresh_answer(response.value());
  if (!answer) co_return Error{answer.error()};
  const std::string& access = answer.value().access_token;
  const std::string& refresh = answer.value().refresh_token;

  PendingSave save = targets.store->update([&](AgentSettings& settings) {
    settings.accessToken = access;
    settings.refreshToken = refresh;
  });
  AgentSettings copy = save.record;
  co_await write_settings(targets, std::move(save));
  emit_settings_updated(*targets.events, copy);
  relay_cmd::Connect connect{backend, access, api_key};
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
  net::HttpClient client(co_await asio::this_coro::executor, targets.http);
  auto response = co_await client.post(std::move(address), std::move(headers), std::nullopt);
  // Any answer will do: the service has had its chance to revoke the session.
  if (!response) {
    log::error("[IPC] logout: failed to revoke session on the backend: " + response.error());
  }
}

}  // namespace sorvel::session
