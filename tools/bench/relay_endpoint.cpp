/*
 * Plays the service towards an agent: it hands out a token at login, admits the relay WebSocket
 * that presents it, and sends benchmark requests down that connection. call() takes the current
 * agent, registers a slot and waits; serve_agent() reads the agent's messages, fills the slot with
 * the matching correlation id and wakes the caller. The mutex covers the agent, its status, the
 * pending map and the slots' contents, and wakers are notified after it is released. The server's
 * handlers own the endpoint and the endpoint owns the server, so stop() has to be called for
 * either to be freed.
 */
#include "bench/relay_endpoint.hpp"

#include "core/json_codec.hpp"

#include "relay_client/relay_messages.hpp"
#include "session/rest.hpp"

#include <boost/asio/this_coro.hpp>

#include <random>
#include <vector>

namespace sorvel::bench {

namespace asio = boost::asio;
using nlohmann::json;

// Coroutines here take their arguments by value, and every argument of a coroutine call is a
// named value (GCC 12 mishandles temporaries of class type inside a co_await expression).

struct RelayEndpoint::Slot {
  std::shared_ptr<Waker> waker;
  // Compared for identity and not dereferenced. The waiting call() holds the connection itself, so
  // the address cannot be reused while its slot is pending.
  const net::WsConnection* relay = nullptr;  // the connection the request went out on
  std::optional<json> answer;
  bool ended = false;  // that connection is gone: no answer will come
};

namespace {

std::string random_token() {
  std::random_device device;
  std::uniform_int_distribution<int> nibble(0, 15);
  std::string token;
  // Each hexadecimal digit carries 4 bits, so 64 of them make a 256-bit token.
  for (int i = 0; i < 64; ++i) token += "0123456789abcdef"[nibble(device)];
  return token;
}

}  // namespace

RelayEndpoint::Started RelayEndpoint::start(const asio::any_io_executor& ex) {
  // The access token is drawn once here and stays fixed for the life of the endpoint; login hands
  // out this same value each time.
  std::shared_ptr<RelayEndpoint> self(new RelayEndpoint(ex, random_token()));
  net::ServerHandlers handlers;
  handlers.http = [self](net::HttpRequest request) { return serve_http(self, std::move(request)); };
  handlers.upgrade = [self](const net::HttpRequest& request) {
    return decide_upgrade(self, request);
  };
  auto started = net::Server::start(ex, net::ServerOptions::on({"127.0.0.1"}), std::move(handlers));
  if (!started) return Started{nullptr, started.error_text};
  // From here the endpoint and the server's handlers keep each other alive until stop().
  self->server_ = started.server;
  return Started{self, {}};
}

std::string RelayEndpoint::backend_url() const {
  // Port 0 marks an endpoint without a server, as after stop().
  return "ws://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0);
}

bool RelayEndpoint::agent_connected() const {
  std::lock_guard lock(mutex_);
  return agent_ != nullptr;
}

std::string RelayEndpoint::agent_status() const {
  std::lock_guard lock(mutex_);
  return agent_status_;
}

void RelayEndpoint::stop() {
  // The server's handlers hold this endpoint: dropping the server breaks the cycle.
  if (server_) server_->stop();
  server_.reset();
  std::shared_ptr<net::WsConnection> agent;
  {
    std::lock_guard lock(mutex_);
    // Moving leaves agent_ null, so a second stop() finds nothing to drop, and the drop itself
    // runs outside the lock.
    agent = std::move(agent_);
  }
  if (agent) agent->drop();
}

asio::awaitable<net::HttpResponse> RelayEndpoint::serve_http(std::shared_ptr<RelayEndpoint> self,
                                                             net::HttpRequest request) {
  const std::string path(request.path());
  if (request.method == "POST" && path == session::kLoginPath) {
    // A body that is not JSON parses to a discarded value, which fails the object test below and
    // gets the same 400 as a missing field.
    json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object() || !string_member(body, "email") || !string_member(body, "password")) {
      co_return net::HttpResponse::json(400, R"({"message":"email and password required"})");
    }
    // The refresh token is never traded here: a run is far shorter than any token lifetime.
    json tokens = {{"access_token", self->access_token_}, {"refresh_token", random_token()}};
    co_return net::HttpResponse::json(200, tokens.dump());
  }
  if (request.method == "POST" && path == session::kLogoutPath) {
    // Nothing is revoked: the access token still opens the relay after a logout.
    co_return net::HttpResponse::json(200, "{}");
  }
  co_return net::HttpResponse::json(404, R"({"message":"Not found"})");
}

asio::awaitable<net::UpgradeDecision> RelayEndpoint::decide_upgrade(
    std::shared_ptr<RelayEndpoint> self, net::HttpRequest request) {
  // The path is tested before the token, so a wrong path gets 404 whatever the credentials.
  if (request.path() != relay::kRelayPath) co_return net::UpgradeDecision::refuse(404);
  // A missing header compares unequal and is refused like a wrong token.
  if (request.header("authorization") != "Bearer " + self->access_token_) {
    co_return net::UpgradeDecision::refuse(403, R"({"message":"Forbidden"})");
  }
  co_return net::UpgradeDecision::accept(
      [self](std::shared_ptr<net::WsConnection> ws) { return serve_agent(self, std::move(ws)); });
}

asio::awaitable<void> RelayEndpoint::serve_agent(std::shared_ptr<RelayEndpoint> self,
                                                 std::shared_ptr<net::WsConnection> ws) {
  {
    std::lock_guard lock(self->mutex_);
    // Replaces any earlier holder without closing it. The older connection's loop goes on reading
    // and can still deliver answers to requests sent over it, while new calls go to this one.
    self->agent_ = ws;
    self->agent_status_.clear();
  }
  ++self->connections_;

  for (;;) {
    net::Frame frame = co_await ws->read();
    if (frame.kind == net::Frame::Kind::binary) continue;
    // Any other kind of frame ends the session and leads to the cleanup below.
    if (!frame.is_text()) break;
    // The agent's own reader: a screenshot answer is read at the speed of its path.
    auto parsed = read_json(frame.data);
    if (!parsed || !parsed->is_object()) continue;
    json& message = *parsed;
    const json* type = find_member(message, "type");
    if (!type || !type->is_string()) continue;
    if (*type == "query_response") {
      const json* id = find_member(message, "correlationId");
      if (!id || !id->is_string()) continue;
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(self->mutex_);
        auto it = self->pending_.find(id->get<std::string>());
        if (it == self->pending_.end()) continue;  // timed out already, or never ours
        slot = it->second;
        // Moves the whole message instead of copying a possibly large answer. The type and id
        // pointers refer into it, so they must not be used after this.
        slot->answer = std::move(message);
      }
      slot->waker->notify();
    } else if (*type == "agent_status") {
      const json* status = find_member(message, "status");
      if (!status || !status->is_string()) continue;
      std::lock_guard lock(self->mutex_);
      // A replaced connection must not overwrite the status of the one that took over.
      if (self->agent_ == ws) self->agent_status_ = status->get<std::string>();
    }
  }

  // Wakers are collected under the lock and notified after it, so that a woken call() can take the
  // mutex at once.
  std::vector<std::shared_ptr<Slot>> orphans;
  {
    std::lock_guard lock(self->mutex_);
    // A newer agent may hold the relay by now, and the end of an older connection must leave it in
    // place.
    if (self->agent_ == ws) self->agent_.reset();
    for (auto& [id, slot] : self->pending_) {
      // Requests that went out over another connection can still be answered, so they keep
      // waiting.
      if (slot->relay != ws.get()) continue;
      slot->ended = true;
      orphans.push_back(slot);
    }
  }
  for (auto& slot : orphans) slot->waker->notify();
}

asio::awaitable<std::optional<json>> RelayEndpoint::call(std::string request_type,
                                                         std::optional<json> data,
                                                         Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  std::shared_ptr<net::WsConnection> ws;
  {
    std::lock_guard lock(mutex_);
    ws = agent_;
  }
  // Nothing has been registered yet, so there is no slot to erase on this path.
  if (!ws) co_return std::nullopt;

  // Appended rather than "b" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on the latter.
  std::string id = "bench-";
  id += std::to_string(next_id_++);
  auto slot = std::make_shared<Slot>();
  slot->waker = Waker::create(co_await asio::this_coro::executor);
  slot->relay = ws.get();
  {
    std::lock_guard lock(mutex_);
    // Goes in before the write, because the answer may be read before write_text() returns here.
    pending_[id] = slot;
  }
  json message = {{"correlationId", id}, {"requestType", std::move(request_type)}};
  if (data) message["requestData"] = std::move(*data);
  std::string text = message.dump();
  // write_text() gives an error code, so the negation means success. A failed write ends the call
  // at the first check below. That also covers an agent that left after ws was copied but before
  // the slot was registered, when serve_agent() could not mark it.
  const bool written = !co_await ws->write_text(std::move(text));
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The slot is erased on each way out of the loop, and a later answer to this id is then
      // ignored by serve_agent(). The result is empty unless an answer was stored.
      if (slot->answer || slot->ended || !written || Clock::now() >= deadline) {
        pending_.erase(id);
        co_return std::move(slot->answer);
      }
    }
    co_await slot->waker->wait(deadline);
  }
}

}  // namespace sorvel::bench
