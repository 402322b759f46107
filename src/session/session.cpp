#include "session/session.hpp"

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"
#include "session/answers.hpp"
#include "session/rest.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <utility>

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
// the record is written, with why it is not wholly stored (nullopt when it is).
asio::awaitable<std::optional<std::string>> write_settings(const SessionTargets& targets,
                                                           PendingSave save) {
  auto failure = std::make_shared<std::optional<std::string>>();
  std::function<void()> write = [store = targets.store, save = std::move(save), failure] {
    *failure = store->write(save);
  };
  // Named: GCC 12 mishandles class temporaries inside a co_await expression.
  auto written = targets.writer->async_run(std::move(write), asio::use_awaitable);
  co_await std::move(written);
  co_return std::move(*failure);
}

ErrorKind error_kind(Renewal::Outcome outcome) {
  switch (outcome) {
    case Renewal::Outcome::not_stored:
      return ErrorKind::not_stored;
    case Renewal::Outcome::refused:
    case Renewal::Outcome::refused_superseded:
      return ErrorKind::refused;
    case Renewal::Outcome::unreachable:
      return ErrorKind::unreachable;
    case Renewal::Outcome::channel_closed:
      return ErrorKind::channel_closed;
    case Renewal::Outcome::renewed:
    case Renewal::Outcome::superseded:
      break;
  }
  return ErrorKind::failed;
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
  if (!response) co_return std::move(response).failure();
  LoginAnswer answer = read_login_answer(response.value());
  if (answer.has_token) {
    log::info("[IPC] login response { status: " + response.value().status_text() +
              ", hasToken: " + (*answer.has_token ? "true" : "false") + " }");
  }
  if (!answer.tokens) co_return std::move(answer.tokens).failure();
  LoginTokens tokens = std::move(answer.tokens).value();

  PendingSave save = targets.store->update([&](AgentSettings& settings) {
    settings.accessToken = tokens.access_token;
    settings.refreshToken = tokens.refresh_token;  // no refresh token clears the old one
  });
  AgentSettings copy = save.record;
  std::optional<std::string> failure = co_await write_settings(targets, std::move(save));
  // Not stored, the sign-in still works for this run (a machine without a keyring could never
  // sign in otherwise): the page, which gets no tokens from a failed command, hears of them by
  // the event, and the user reads why they will not outlive the run.
  if (failure) emit_settings_updated(*targets.events, copy);
  relay_cmd::Connect connect;
  {
    auto settings = targets.store->lock();
    connect = relay_cmd::Connect{settings->sorvelBackendUrl, tokens.access_token, settings->apiKey};
  }
  log::info("[IPC] connecting relay to " + connect.url);
  if (!co_await targets.relay_tx.send(std::move(connect))) {
    co_return Error{std::string(kChannelClosed), ErrorKind::channel_closed};
  }
  if (targets.obs) {
    ObsRejoin rejoin = *targets.obs;
    AgentSettings settings = targets.store->snapshot();
    co_await rejoin_obs(std::move(settings), std::move(rejoin));
  }
  if (failure) co_return Error{std::string(kSignInNotStored) + *failure, ErrorKind::not_stored};
  co_return tokens;
}

asio::awaitable<Renewal> renew_session(SessionTargets targets) {
  using Outcome = Renewal::Outcome;
  std::string backend, refresh_token, api_key;
  {
    auto settings = targets.store->lock();
    backend = settings->sorvelBackendUrl;
    refresh_token = settings->refreshToken;
    api_key = settings->apiKey;
  }
  if (refresh_token.empty()) {
    co_return Renewal{Outcome::refused, std::string(kNoRefreshTokenAvailable)};
  }

  json request = json::object();
  request["refresh_token"] = refresh_token;
  std::string address = rest_url(backend, kRefreshPath);
  std::optional<std::string> request_body = body_text(request);
  net::HttpClient client(co_await asio::this_coro::executor, targets.http);
  std::vector<net::HttpClient::Header> no_headers;
  auto response =
      co_await client.post(std::move(address), std::move(no_headers), std::move(request_body));
  if (!response) co_return Renewal{Outcome::unreachable, response.error()};
  auto answer = read_refresh_answer(response.value());
  if (!answer) {
    // Only the service's refusal of the refresh token ends the session; offline, a time-out, a
    // 5xx or a malformed answer keep the tokens for the next try.
    if (!refuses_refresh_token(response.value().status)) {
      co_return Renewal{Outcome::unreachable, answer.error()};
    }
    auto cleared = targets.store->replace_tokens(refresh_token, TokenPair{});
    // A sign-in came in between: its tokens stay, and this refusal was not about them.
    if (!cleared) co_return Renewal{Outcome::refused_superseded, answer.error()};
    AgentSettings copy = cleared->record;
    // Not stored or not, the session has ended: the refusal is what the page is told.
    co_await write_settings(targets, std::move(*cleared));
    emit_settings_updated(*targets.events, copy);
    co_return Renewal{Outcome::refused, answer.error()};
  }
  const std::string& access = answer.value().access_token;
  const std::string& refresh = answer.value().refresh_token;

  auto save = targets.store->replace_tokens(refresh_token, TokenPair{access, refresh});
  if (!save) co_return Renewal{Outcome::superseded, {}};  // a sign-in came in between
  AgentSettings copy = save->record;
  std::optional<std::string> failure = co_await write_settings(targets, std::move(*save));
  // Stored or not, the new pair is the only one the service still takes: the link goes on with
  // it for this run, and the page learns that it will not outlive it.
  emit_settings_updated(*targets.events, copy);
  relay_cmd::Connect connect{backend, access, api_key};
  if (!co_await targets.relay_tx.send(std::move(connect))) {
    co_return Renewal{Outcome::channel_closed, std::string(kChannelClosed)};
  }
  const auto lifetime = answer.value().lifetime;
  if (failure) {
    co_return Renewal{Outcome::not_stored, std::string(kSignInNotStored) + *failure, lifetime};
  }
  co_return Renewal{Outcome::renewed, {}, lifetime};
}

asio::awaitable<Result<std::nullptr_t>> refresh_session(SessionTargets targets) {
  Renewal renewal = co_await renew_session(std::move(targets));
  if (renewal.ok()) co_return nullptr;
  co_return Error{std::move(renewal.text), error_kind(renewal.outcome)};
}

asio::awaitable<bool> clear_session(SessionTargets targets, std::string refresh) {
  {
    auto settings = targets.store->lock();
    if (settings->accessToken.empty() && settings->refreshToken.empty()) co_return true;
  }
  auto cleared = targets.store->replace_tokens(refresh, TokenPair{});
  if (!cleared) co_return false;
  AgentSettings copy = cleared->record;
  co_await write_settings(targets, std::move(*cleared));
  emit_settings_updated(*targets.events, copy);
  co_return true;
}

asio::awaitable<std::optional<Revocation>> sign_out(SessionTargets targets) {
  std::string backend, access_token;
  bool signed_in = false;
  PendingSave save = targets.store->update([&](AgentSettings& settings) {
    backend = settings.sorvelBackendUrl;
    signed_in = !settings.accessToken.empty() || !settings.refreshToken.empty();
    access_token = std::exchange(settings.accessToken, {});
    settings.refreshToken.clear();
  });
  // A failed write is the page's to report: its sign-out saves the empty tokens next.
  if (signed_in) co_await write_settings(targets, std::move(save));
  if (access_token.empty()) co_return std::nullopt;
  co_return Revocation{rest_url(backend, kLogoutPath), std::move(access_token)};
}

asio::awaitable<void> revoke(SessionTargets targets, Revocation revocation) {
  std::vector<net::HttpClient::Header> headers;
  headers.push_back({"Authorization", "Bearer " + revocation.access_token});
  net::HttpClient client(co_await asio::this_coro::executor, targets.http);
  auto response =
      co_await client.post(std::move(revocation.address), std::move(headers), std::nullopt);
  // Any answer will do: the service has had its chance to revoke the session.
  if (!response) {
    log::error("[IPC] logout: failed to revoke session on the backend: " + response.error());
  }
}

asio::awaitable<void> logout(SessionTargets targets) {
  std::optional<Revocation> revocation = co_await sign_out(targets);
  if (!revocation) co_return;
  auto revoking = revoke(std::move(targets), std::move(*revocation));
  asio::co_spawn(co_await asio::this_coro::executor, std::move(revoking), asio::detached);
}

}  // namespace sorvel::session
