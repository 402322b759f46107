/*
 * Runs a local service on one server: REST requests, the relay that agents dial, an obs-websocket
 * gateway for local clients, and admin paths for provoking closes and messages. A client's request
 * goes from serve_obs_client() to forward_request(), which picks an agent, registers a pending
 * slot and writes to the relay. The agent's serve_agent() loop passes the answer to
 * State::deliver(), which wakes the forwarder to reply to the client. All of these share one
 * State, whose mutex guards the maps of agents and pending requests; network writes happen outside
 * it. DevService is the owner's handle, and its destructor breaks the cycle between the state and
 * the server.
 */
#include "dev_service/dev_service.hpp"

#include "core/channel.hpp"
#include "dev_service/obs_gateway.hpp"
#include "relay_client/relay_messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>

namespace sorvel::dev {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Coroutines here take their arguments by value and are never handed prvalue aggregates
// (GCC 12 destroys those twice); lambdas that start them do not capture into coroutine frames.

namespace {

constexpr std::string_view kDevObsPath = "/dev/obs";

std::string write(const json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw. Text from
  // an agent or an admin body can therefore be echoed without checking it first.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_loopback(std::string_view address) {
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1" ||
         address.rfind("127.", 0) == 0;
}

// Takes the first pair with this name and returns its raw text, without percent-decoding. For
// "/dev/obs?user=ann&x=1" and "user" the query is "user=ann&x=1", the first pair splits at its
// '=', and the result is "ann". An absent name and an empty value both give an empty string.
std::string query_value(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // Without an '=', substr(0, npos) is the whole pair, so a bare "user" matches by name and has
    // to be ruled out separately.
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

net::HttpResponse json_response(int status, const json& body) {
  return net::HttpResponse::json(status, write(body));
}

}  // namespace

// Held by shared_ptr from the server's handlers and from the coroutines that serve connections, so
// it can outlive the DevService that created it.
struct DevService::State {
  // One admitted relay connection. The fields up to ws are filled in before the agent enters the
  // map and stay unchanged after that; obs_status and gone change later, under the state's mutex.
  struct Agent {
    std::uint64_t id = 0;
    TokenOwner owner;
    std::string token;
    std::string agent_version;
    std::shared_ptr<net::WsConnection> ws;
    std::shared_ptr<Waker> ping_waker;  // wakes the ping loop early when the agent goes
    std::string obs_status;             // last agent_status, empty before the first
    bool gone = false;
  };
  // One forwarded request awaiting its answer. The forwarder and the map share it, and the
  // forwarder is the one that removes it.
  struct Pending {
    std::shared_ptr<Waker> waker;
    std::optional<json> answer;
  };

  State(asio::any_io_executor executor, ServiceConfig config, DevServiceOptions opts)
      : ex(std::move(executor)), rest(std::move(config)), options(std::move(opts)) {
    std::random_device device;
    // Drawn anew for each State, so correlation ids from separate runs are unlikely to coincide.
    id_prefix = std::to_string(std::uniform_int_distribution<std::uint64_t>()(device) % 1000000007);
  }

  void log(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      std::string text = line + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  }

  std::shared_ptr<Agent> pick_agent(const std::string& username) {
    std::lock_guard lock(mutex);
    // Ids grow with each admitted agent, so walking the map backwards meets the latest first. An
    // empty username accepts whichever agent that is.
    for (auto it = agents.rbegin(); it != agents.rend(); ++it) {  // the newest first
      if (username.empty() || it->second->owner.username == username) return it->second;
    }
    return nullptr;
  }

  // Returns a copy of the list so that callers can start network work without holding the mutex.
  std::vector<std::shared_ptr<Agent>> all_agents() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Agent>> out;
    for (auto& [id, agent] : agents) out.push_back(agent);
    return out;
  }

  void deliver(const std::string& correlation_id, json answer) {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(correlation_id);
      if (it == pending.end()) return;  // timed out already, or never ours
      it->second->answer = std::move(answer);
      // The waker is copied out so that notify() runs after the lock is released, even if the
      // forwarder has erased the slot by then.
      waker = it->second->waker;
    }
    waker->notify();
  }

  asio::any_io_executor ex;
  RestApi rest;
  DevServiceOptions options;
  std::shared_ptr<net::Server> server;
  std::string id_prefix;
  // Numbers both agents and requests, so agent ids have gaps but still rise in order of admission.
  std::atomic<std::uint64_t> next_id{1};

  mutable std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Agent>> agents;
  std::map<std::string, std::shared_ptr<Pending>> pending;
};

namespace {

using State = DevService::State;
using Agent = State::Agent;

// Sends a JSON ping now and then, and closes with 1008 once the agent's token is no longer
// valid (expired or revoked), as the real service does.
asio::awaitable<void> ping_agent(std::shared_ptr<State> state, std::shared_ptr<Agent> agent) {
  for (;;) {
    // Returns at the next ping time, or early when the waker is notified; the check of gone tells
    // whether the agent has left.
    co_await agent->ping_waker->wait(Clock::now() + state->options.ping_interval);
    {
      std::lock_guard lock(state->mutex);
      if (agent->gone) co_return;
    }
    // Checked before each ping, so an expired or revoked token is noticed within about one ping
    // interval.
    if (!state->rest.validate_access_token(agent->token)) {
      state->log("[service] agent of " + agent->owner.username +
                 ": token no longer valid, closing 1008");
      std::optional<std::uint16_t> code = 1008;
      std::string reason = "auth failed";
      co_await agent->ws->close(code, std::move(reason));
      // Cleanup is left to serve_agent(), whose read loop ends with the connection.
      co_return;
    }
    std::string ping = R"({"type":"ping"})";
    co_await agent->ws->write_text(std::move(ping));
  }
}

asio::awaitable<void> serve_agent(std::shared_ptr<State> state, std::shared_ptr<Agent> agent,
                                  std::shared_ptr<net::WsConnection> ws) {
  // Set before the agent is put in the map, so whoever finds it there can use ws without a null
  // check.
  agent->ws = ws;
  {
    std::lock_guard lock(state->mutex);
    state->agents[agent->id] = agent;
  }
  state->log("[service] agent connected: user=" + agent->owner.username +
             " version=" + printable(agent->agent_version));
  // An interval of zero turns off the pings and, with them, the repeated token check.
  if (state->options.ping_interval.count() > 0) {
    auto pinger = ping_agent(state, agent);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(pinger), asio::detached);
  }

  for (;;) {
    net::Frame frame = co_await ws->read();
    if (frame.kind == net::Frame::Kind::binary) continue;
    if (frame.kind != net::Frame::Kind::text) break;
    json message = json::parse(frame.data, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) continue;
    auto type = message.find("type");
    if (type == message.end() || !type->is_string()) continue;
    if (*type == "query_response") {
      auto id = message.find("correlationId");
      // The message is passed on whole; an id that nobody is waiting for is dropped by deliver().
      if (id != message.end() && id->is_string()) state->deliver(id->get<std::string>(), message);
    } else if (*type == "agent_status") {
      auto status = message.find("status");
      if (status != message.end() && status->is_string()) {
        std::lock_guard lock(state->mutex);
        agent->obs_status = status->get<std::string>();
      }
    }
  }

  {
    std::lock_guard lock(state->mutex);
    // Marked and unlisted under one lock, so no new request picks this agent. The notify that
    // follows lets the ping loop see the flag without sleeping out its interval.
    agent->gone = true;
    state->agents.erase(agent->id);
  }
  agent->ping_waker->notify();
  state->log("[service] agent disconnected: user=" + agent->owner.username);
}

// One obs-websocket request: over the relay to the agent, and its answer back to the client.
asio::awaitable<void> forward_request(std::shared_ptr<State> state,
                                      std::shared_ptr<net::WsConnection> client,
                                      std::string username, GatewayRequest request) {
  std::string reply;
  // The agent is chosen for each request, not for each client connection, so a client carries on
  // with a new agent after a reconnect.
  auto agent = state->pick_agent(username);
  if (!agent) {
    // A client gets a failed RequestResponse here instead of silence, so it need not wait for its
    // own timeout.
    reply = failed_response_message(request, obs_status::kNotReady, "no agent connected");
  } else {
    const std::string correlation_id =
        "dev-" + state->id_prefix + "-" + std::to_string(state->next_id++);
    auto slot = std::make_shared<State::Pending>();
    slot->waker = Waker::create(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(state->mutex);
      // The slot must exist before the request leaves, or a quick answer would find no entry in
      // deliver() and be lost.
      state->pending[correlation_id] = slot;
    }
    std::string text = relay_request_message(correlation_id, request);
    co_await agent->ws->write_text(std::move(text));

    // The timeout starts after the write has finished, so time spent sending does not count
    // against the agent.
    const auto deadline = Clock::now() + state->options.request_timeout;
    std::optional<json> answer;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        // An answer that is present wins over a deadline that has just passed.
        if (slot->answer || Clock::now() >= deadline) {
          answer = std::move(slot->answer);
          // Erased in the same locked step that decides the outcome, so an answer arriving after
          // it is ignored by deliver().
          state->pending.erase(correlation_id);
          break;
        }
      }
      co_await slot->waker->wait(deadline);
    }
    if (answer) {
      reply = request_response_message(request, *answer);
    } else {
      reply = failed_response_message(request, obs_status::kGenericError,
                                      "no answer from the agent in time");
    }
  }
  co_await client->write_text(std::move(reply));
}

asio::awaitable<void> serve_obs_client(std::shared_ptr<State> state, std::string username,
                                       std::shared_ptr<net::WsConnection> ws) {
  // The server speaks first in this protocol: a client waits for Hello before it sends Identify.
  std::string hello = gateway_hello();
  co_await ws->write_text(std::move(hello));
  bool identified = false;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    net::Frame frame = co_await ws->read();
    // Set by whichever check fails below; the close itself happens in one place at the end of the
    // loop.
    std::optional<std::uint16_t> close_code;
    std::string close_reason;
    if (frame.kind == net::Frame::Kind::binary) {
      close_code = obs_close::kMessageDecodeError;
      close_reason = "binary frame";
    } else if (frame.kind != net::Frame::Kind::text) {
      // The connection has ended, so there is no one to send a close code to. Requests still in
      // flight hold their own references to the state and the connection.
      co_return;
    } else {
      auto message = read_gateway_message(frame.data);
      if (auto* violation = std::get_if<GatewayViolation>(&message)) {
        close_code = violation->close_code;
        close_reason = violation->reason;
      } else if (std::holds_alternative<GatewayIdentify>(message)) {
        if (identified) {
          close_code = obs_close::kAlreadyIdentified;
          close_reason = "already identified";
        } else {
          identified = true;
          std::string text = gateway_identified();
          co_await ws->write_text(std::move(text));
        }
      } else if (!identified) {
        close_code = obs_close::kNotIdentified;
        close_reason = "not identified";
      } else if (std::holds_alternative<GatewayReidentify>(message)) {
        std::string text = gateway_identified();
        co_await ws->write_text(std::move(text));
      } else if (auto* request = std::get_if<GatewayRequest>(&message)) {
        // Requests run side by side: answers come back in the order the agent gives them.
        auto task = forward_request(state, ws, username, std::move(*request));
        asio::co_spawn(ex, std::move(task), asio::detached);
      }
    }
    if (close_code) {
      co_await ws->close(close_code, std::move(close_reason));
      co_return;
    }
  }
}

asio::awaitable<net::UpgradeDecision> decide_upgrade(std::shared_ptr<State> state,
                                                     net::HttpRequest request) {
  const std::string path(request.path());
  if (path == relay::kRelayPath) {
    auto owner = state->rest.validate_authorization(request.header("authorization").value_or(""));
    // An empty configured key means that no key is asked for; otherwise a missing header counts as
    // a mismatch.
    const bool key_ok =
        state->options.api_key.empty() || request.header("api-key") == state->options.api_key;
    if (!owner || !key_ok) {
      state->log(std::string("[service] relay refused (403): ") +
                 (!owner ? "unknown or expired token" : "wrong api key"));
      co_return net::UpgradeDecision::refuse(403, R"({"message":"Forbidden"})");
    }
    // Prepared during the upgrade but listed by serve_agent(), so an upgrade that is not completed
    // leaves no entry in the map.
    auto agent = std::make_shared<Agent>();
    agent->id = state->next_id++;
    agent->owner = *owner;
    agent->ping_waker = Waker::create(state->ex);
    const std::string authorization = request.header("authorization").value_or("");
    // "Bearer " is 7 characters long, so the token starts at index 7. It is kept for ping_agent(),
    // which validates it again later.
    if (authorization.rfind("Bearer ", 0) == 0) agent->token = authorization.substr(7);
    agent->agent_version = request.header("x-agent-version").value_or("");
    // The lambda is a plain function that calls the coroutine, so state and agent are copied into
    // the coroutine's own frame and do not depend on the lambda's lifetime.
    co_return net::UpgradeDecision::accept([state, agent](std::shared_ptr<net::WsConnection> ws) {
      return serve_agent(state, agent, std::move(ws));
    });
  }
  if (path == kDevObsPath) {
    // The gateway asks clients for no password, so access is limited by address.
    if (!is_loopback(request.remote_address)) co_return net::UpgradeDecision::refuse(403);
    // Without "user" this is empty, and pick_agent() then takes the newest agent of any user.
    std::string username = query_value(request.target, "user");
    co_return net::UpgradeDecision::accept(
        [state, username](std::shared_ptr<net::WsConnection> ws) {
          return serve_obs_client(state, username, std::move(ws));
        });
  }
  co_return net::UpgradeDecision::refuse(404);
}

json agents_json(State& state) {
  json list = json::array();
  // Held for the whole walk, because obs_status can be changed by serve_agent() while the list is
  // being built.
  std::lock_guard lock(state.mutex);
  for (auto& [id, agent] : state.agents) {
    list.push_back({{"agentVersion", agent->agent_version},
                    {"obsStatus", agent->obs_status},
                    {"user", agent->owner.uuid},
                    {"username", agent->owner.username}});
  }
  return json{{"agents", std::move(list)}};
}

// Starts one detached close per agent and returns at once. The count is the number of agents
// addressed, not of closings completed, and each agent leaves the map when its own read loop ends.
std::size_t close_all(const std::shared_ptr<State>& state, std::uint16_t code) {
  const auto& ex = state->ex;
  auto agents = state->all_agents();
  for (auto& agent : agents) {
    asio::co_spawn(
        ex,
        [ws = agent->ws, code]() -> asio::awaitable<void> {
          std::optional<std::uint16_t> close_code = code;
          std::string reason;
          co_await ws->close(close_code, std::move(reason));
        },
        asio::detached);
  }
  return agents.size();
}

// Works like close_all(): the writes are detached, so the count does not show how many arrived.
// Each coroutine carries its own copy of the text.
std::size_t send_all(const std::shared_ptr<State>& state, const std::string& text) {
  const auto& ex = state->ex;
  auto agents = state->all_agents();
  for (auto& agent : agents) {
    asio::co_spawn(
        ex,
        [ws = agent->ws, text]() -> asio::awaitable<void> {
          std::string copy = text;
          co_await ws->write_text(std::move(copy));
        },
        asio::detached);
  }
  return agents.size();
}

asio::awaitable<net::HttpResponse> admin(std::shared_ptr<State> state, net::HttpRequest request) {
  const std::string path(request.path());
  if (request.method == "GET" && path == "/dev/admin/agents") {
    co_return json_response(200, agents_json(*state));
  }
  // The agent list is the one GET path, so any other request that is not a POST gets 405, even on
  // an unknown path.
  if (request.method != "POST") co_return json_response(405, json{{"message", "use POST"}});
  // An empty body stands for an empty object, so a close without parameters is valid.
  json body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
  if (!body.is_object())
    co_return json_response(400, json{{"message", "body must be a JSON object"}});

  if (path == "/dev/admin/relay/close") {
    auto code = body.value("code", json(1000));
    // The range is checked before the narrowing to 16 bits: 70000 would otherwise wrap to 4464.
    // Negative numbers, fractions and strings fail the unsigned test, and a missing code means
    // 1000.
    if (!code.is_number_unsigned() || code.get<std::uint64_t>() > 4999) {
      co_return json_response(400, json{{"message", "\"code\" must be a close code"}});
    }
    const auto n = close_all(state, static_cast<std::uint16_t>(code.get<std::uint64_t>()));
    state->log("[service] admin: closing " + std::to_string(n) + " agent(s) with " + code.dump());
    co_return json_response(200, json{{"closed", n}});
  }
  if (path == "/dev/admin/relay/version") {
    // Overwrites any "type" the caller sent; the other fields go to the agents unchanged.
    body["type"] = "version_available";
    const auto n = send_all(state, write(body));
    co_return json_response(200, json{{"sent", n}});
  }
  if (path == "/dev/admin/relay/send") {
    // The body is sent as given, with its own "type", so any JSON object can be tried on the
    // agents.
    const auto n = send_all(state, write(body));
    co_return json_response(200, json{{"sent", n}});
  }
  co_return json_response(404, json{{"message", "unknown admin path"}});
}

asio::awaitable<net::HttpResponse> serve_http(std::shared_ptr<State> state,
                                              net::HttpRequest request) {
  const std::string path(request.path());
  if (path == "/dev/health") co_return json_response(200, json{{"ok", true}});
  if (path.rfind("/dev/admin/", 0) == 0) {
    // Tested here once for all admin paths, before admin() looks at the method or the body.
    if (!is_loopback(request.remote_address))
      co_return json_response(403, json{{"message", "loopback only"}});
    co_return co_await admin(state, std::move(request));
  }
  if (!is_rest_path(request.target)) co_return json_response(404, json{{"message", "Not found"}});

  // The REST layer has its own request and response types, independent of the server's; this
  // copies the fields in and moves the answer out.
  RestRequest rest_request{request.method, request.target, request.headers, request.body};
  RestResponse answer = state->rest.handle(rest_request);
  net::HttpResponse response;
  response.status = static_cast<int>(answer.status);
  response.headers = std::move(answer.headers);
  response.body = std::move(answer.body);
  co_return response;
}

}  // namespace

DevService::Started DevService::start(const asio::any_io_executor& ex, ServiceConfig config,
                                      DevServiceOptions options) {
  // The config and options are moved into the state, so what follows reads state->options and not
  // the parameters.
  auto state = std::make_shared<State>(ex, std::move(config), std::move(options));
  net::ServerHandlers handlers;
  handlers.http = [state](net::HttpRequest request) {
    return serve_http(state, std::move(request));
  };
  handlers.upgrade = [state](const net::HttpRequest& request) {
    return decide_upgrade(state, request);
  };
  auto started = net::Server::start(ex, state->options.server, std::move(handlers));
  if (!started) return Started{nullptr, started.error_text};
  // Completes a cycle: the state owns the server, whose handlers own the state. The destructor
  // undoes it.
  state->server = started.server;
  return Started{std::unique_ptr<DevService>(new DevService(state)), {}};
}

DevService::~DevService() {
  // Stopping comes first, while the server is still there to be stopped; dropping the reference
  // then lets the state go once the last coroutine lets go of it.
  stop();
  state_->server.reset();  // the server's handlers hold the state: break the cycle
}

std::uint16_t DevService::port() const {
  // The server is set before start() returns a DevService and is reset in the destructor, so it is
  // present here, even after stop().
  return state_->server->port();
}

void DevService::stop() {
  if (state_->server) state_->server->stop();
  // Wakes the ping loops so that they look at their agents now instead of at the end of the
  // interval.
  for (auto& agent : state_->all_agents()) agent->ping_waker->notify();
}

json DevService::agents() const {
  return agents_json(*state_);
}

std::size_t DevService::close_agents(std::uint16_t code) {
  return close_all(state_, code);
}

std::size_t DevService::send_to_agents(const std::string& text) {
  return send_all(state_, text);
}

RestApi& DevService::rest() {
  return state_->rest;
}

}  // namespace sorvel::dev
