#include "support/fake_obs.hpp"

#include "obs_client/messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace sorvel::test {

namespace asio = boost::asio;
using nlohmann::json;

// The mutex guards live, the two plain counters and the two message lists; the atomics are read
// and written without it. The options need no lock because the constructor fills them before the
// server starts and nothing writes them afterwards.
struct FakeObs::State {
  FakeObsOptions options;
  mutable std::mutex mutex;
  std::set<std::shared_ptr<net::WsConnection>> live;  // identified connections
  int connections = 0;
  int identified = 0;
  std::atomic<int> pongs = 0;
  std::atomic<bool> hold_answers = false;
  std::atomic<bool> deaf = false;
  std::atomic<bool> stopped = false;
  std::atomic<std::chrono::milliseconds> read_gap{std::chrono::milliseconds(0)};
  std::vector<json> identifies;
  std::vector<json> requests;

  // A copy, so that callers can write to, close or drop connections without holding the mutex,
  // which serve() needs to remove its own entry. The shared pointers keep a connection usable even
  // if it leaves the set meanwhile.
  std::vector<std::shared_ptr<net::WsConnection>> snapshot() const {
    std::lock_guard lock(mutex);
    return {live.begin(), live.end()};
  }
};

namespace {

// Used twice: sent in Hello, then fed to compute_authentication to check the client's reply. Both
// places must use the same pair or the right password fails.
const char* const kSalt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
const char* const kChallenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";

std::string hello(const FakeObsOptions& o) {
  json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
  if (!o.password.empty()) d["authentication"] = {{"challenge", kChallenge}, {"salt", kSalt}};
  return json{{"d", d}, {"op", 0}}.dump();
}

// The screenshot answer's text around its request id.
struct Screenshot {
  std::string before_id;
  std::string after_id;
};

// Builds the whole answer once with "@" as the request id, then cuts it there. The search finds
// the id and not the image: keys are dumped in sorted order, so requestId comes first, and "@" is
// not in the Base64 alphabet.
Screenshot screenshot_parts(std::size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data = "data:image/png;base64,";
  data.reserve(data.size() + bytes);
  // Seven shares no factor with 64, so each run of 64 characters uses the whole alphabet once, and
  // i / 64 shifts the next run by one: i = 0 gives A, i = 1 gives H (index 7), i = 64 gives B (449
  // % 64 = 1).
  for (std::size_t i = 0; i < bytes; ++i) data += kAlphabet[(i * 7 + i / 64) % 64];
  json out = {{"requestId", "@"},
              {"requestStatus", {{"code", 100}, {"result", true}}},
              {"requestType", "GetSourceScreenshot"},
              {"responseData", {{"imageData", std::move(data)}}}};
  std::string text = json{{"d", out}, {"op", 7}}.dump();
  const auto at = text.find("\"@\"");
  // The 3 skips the quoted placeholder, quotes included, so the id put in its place must bring its
  // own quotes.
  return {text.substr(0, at), text.substr(at + 3)};
}

std::string answer(const FakeObsOptions& o, const json& request) {
  const json& d = sorvel::member(request, "d");
  std::string type = sorvel::member(d, "requestType").is_string()
                         ? d["requestType"].get<std::string>()
                         : std::string();
  if (o.answer_text) {
    if (auto text = o.answer_text(request)) return std::move(*text);
  }
  if (type == "GetSourceScreenshot") {
    static std::mutex mutex;
    static std::map<std::size_t, Screenshot> made;
    std::lock_guard lock(mutex);
    auto it = made.find(o.screenshot_bytes);
    if (it == made.end())
      it = made.emplace(o.screenshot_bytes, screenshot_parts(o.screenshot_bytes)).first;
    return it->second.before_id + sorvel::member(d, "requestId").dump() + it->second.after_id;
  }
  json out = {{"requestId", sorvel::member(d, "requestId")}, {"requestType", type}};
  if (type == "GetVersion") {
    out["requestStatus"] = {{"code", 100}, {"result", true}};
    out["responseData"] = {{"availableRequests", json::array({"GetVersion", "CreateScene"})},
                           {"obsVersion", "29.0.2"},
                           {"obsWebSocketVersion", "5.1.0"},
                           {"platform", "debian"},
                           {"rpcVersion", 1}};
  } else if (type == "Echo") {
    out["requestStatus"] = {{"code", 100}, {"result", true}};
    out["responseData"] = sorvel::member(d, "requestData");
  } else if (type == "CreateScene") {
    out["requestStatus"] = {{"code", 100}, {"result", true}};
  } else if (type == "GetInputList") {
    out["requestStatus"] = {{"code", 100}, {"result", true}};
    out["responseData"] = {{"inputs", json::array()}};
  } else if (type == "GetSceneCollectionList") {
    out["requestStatus"] = {{"code", 100}, {"result", true}};
    out["responseData"] = {{"currentSceneCollectionName", "Untitled"},
                           {"sceneCollections", json::array({"Untitled"})}};
  } else if (type == "GetProfileList") {
    out["requestStatus"] = {{"code", 100}, {"result", true}};
    out["responseData"] = {{"currentProfileName", "Untitled"},
                           {"profiles", json::array({"Untitled"})}};
  } else {
    out["requestStatus"] = {
        {"code", 204}, {"comment", "Your request type is not valid."}, {"result", false}};
  }
  return json{{"d", out}, {"op", 7}}.dump();
}

bool is_state_read(const json& request) {
  const json& type = sorvel::member(sorvel::member(request, "d"), "requestType");
  return type == "GetInputList" || type == "GetSceneCollectionList" || type == "GetProfileList";
}

std::string identified() {
  return json{{"d", {{"negotiatedRpcVersion", 1}}}, {"op", 2}}.dump();
}

std::string event(const std::string& type = "CurrentProgramSceneChanged") {
  json d = {{"eventIntent", type == "ExitStarted" ? 1 : 4}, {"eventType", type}};
  if (type != "ExitStarted") d["eventData"] = {{"sceneName", "Scene"}};
  return json{{"d", d}, {"op", 5}}.dump();
}

asio::awaitable<void> serve(std::shared_ptr<FakeObs::State> state,
                            std::shared_ptr<net::WsConnection> ws) {
  const FakeObsOptions& o = state->options;
  {
    std::lock_guard lock(state->mutex);
    ++state->connections;
  }
  // Weak: the connection must not keep the state (which lists the connection) alive.
  ws->observe_control([weak = std::weak_ptr(state)](net::Control kind, std::string_view) {
    auto s = weak.lock();
    if (s && kind == net::Control::pong) ++s->pongs;
  });
  if (o.never_hello) {
    while ((co_await ws->read()).is_text()) {
    }
    co_return;
  }
  co_await ws->write_text(hello(o));

  auto identify_frame = co_await ws->read();
  if (!identify_frame.is_text()) co_return;
  auto identify = obs::parse_message(identify_frame.data);
  if (!identify || obs::message_op(*identify) != 1) {
    co_await ws->close(4007, std::string("The session is not identified."));
    co_return;
  }
  {
    std::lock_guard lock(state->mutex);
    state->identifies.push_back(*identify);
  }
  const json& auth = sorvel::member(sorvel::member(*identify, "d"), "authentication");
  bool auth_ok =
      o.password.empty() ||
      (auth.is_string() &&
       auth.get<std::string>() == obs::compute_authentication(o.password, kSalt, kChallenge));
  if (o.identify_close_code != 0) {
    co_await ws->close(o.identify_close_code, std::string("Identify refused."));
    co_return;
  }
  if (!auth_ok || o.refuse_identify) {
    co_await ws->close(4009, std::string("Authentication failed."));
    co_return;
  }
  {
    // Counted before the client can know: a test acts as soon as the client reports it.
    std::lock_guard lock(state->mutex);
    ++state->identified;
    state->live.insert(ws);
  }
  co_await ws->write_text(identified());

  std::vector<std::string> held;
  asio::steady_timer pace(co_await asio::this_coro::executor);
  auto sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    pace.expires_after(d);
    boost::system::error_code ignored;
    co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  for (;;) {
    while (state->deaf && !state->stopped) co_await sleep(std::chrono::milliseconds(5));
    if (auto gap = state->read_gap.load(); gap.count() > 0) co_await sleep(gap);
    auto frame = co_await ws->read();
    if (frame.kind == net::Frame::Kind::binary) {
      co_await ws->close(4002, std::string("Binary frames are not supported."));
      break;
    }
    if (!frame.is_text()) break;
    auto message = obs::parse_message(frame.data);
    if (!message) {
      co_await ws->close(4002, std::string("The message is not valid JSON."));
      break;
    }
    if (obs::message_op(*message) != 6) continue;
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(*message);
    }
    if (state->hold_answers) continue;  // recorded, never answered
    // What the agent asks of OBS's state once identified is answered at once, outside any batch.
    if (is_state_read(*message)) {
      co_await ws->write_text(answer(o, *message));
      continue;
    }
    held.push_back(answer(o, *message));
    if (o.reverse_batches > 1 && held.size() < o.reverse_batches) continue;
    std::reverse(held.begin(), held.end());
    for (auto& text : held) {
      if (o.interleave_events) co_await ws->write_text(event());
      co_await ws->write_text(std::move(text));
    }
    held.clear();
  }
  std::lock_guard lock(state->mutex);
  state->live.erase(ws);
}

template <class Op>
void for_each_live(const std::shared_ptr<FakeObs::State>& state, asio::any_io_executor ex, Op op) {
  for (auto& ws : state->snapshot()) asio::co_spawn(ex, op(ws), asio::detached);
}

}  // namespace

void FakeObs::hold_answers(bool hold) {
  state_->hold_answers = hold;
}
void FakeObs::deafen(bool deaf) {
  // Looked at between reads: a read already waiting still takes one more frame and handles it as
  // usual before the connection goes deaf.
  state_->deaf = deaf;
}
void FakeObs::read_pace(std::chrono::milliseconds gap) {
  state_->read_gap = gap;
}

FakeObs::FakeObs(asio::any_io_executor ex, FakeObsOptions options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  net::ServerHandlers handlers;
  handlers.upgrade =
      [state = state_](const net::HttpRequest&) -> asio::awaitable<net::UpgradeDecision> {
    co_return net::UpgradeDecision::accept(
        [state](std::shared_ptr<net::WsConnection> ws) { return serve(state, std::move(ws)); });
  };
  auto started = net::Server::start(
      ex, net::ServerOptions::on(state_->options.addresses, state_->options.port), handlers);
  if (!started) throw std::runtime_error("fake OBS: " + started.error_text);
  server_ = started.server;
  // Moved only now, because the server start above still needs ex.
  ex_ = std::move(ex);
}

FakeObs::~FakeObs() {
  stop();
}

std::uint16_t FakeObs::port() const {
  return server_->port();
}
std::string FakeObs::url() const {
  return "ws://127.0.0.1:" + std::to_string(port());
}

void FakeObs::ping_all(std::string payload) {
  for_each_live(state_, ex_, [payload](std::shared_ptr<net::WsConnection> ws) {
    // The inner lambda captures nothing and takes its values as parameters, which are copied into
    // the coroutine's frame. Captures would live in the outer lambda, which is gone once
    // for_each_live returns, possibly before the coroutine runs. The other actions follow the same
    // pattern.
    return [](std::shared_ptr<net::WsConnection> ws, std::string p) -> asio::awaitable<void> {
      co_await ws->ping(std::move(p));
    }(ws, payload);
  });
}

void FakeObs::send_binary_all() {
  for_each_live(state_, ex_, [](std::shared_ptr<net::WsConnection> ws) {
    return [](std::shared_ptr<net::WsConnection> ws) -> asio::awaitable<void> {
      co_await ws->write_binary(std::string("\x01\x02", 2));
    }(ws);
  });
}

void FakeObs::send_event_all(std::string event_type) {
  for_each_live(state_, ex_, [event_type](std::shared_ptr<net::WsConnection> ws) {
    return [](std::shared_ptr<net::WsConnection> ws, std::string type) -> asio::awaitable<void> {
      co_await ws->write_text(event(type));
    }(ws, event_type);
  });
}

void FakeObs::close_all(std::uint16_t code, std::string reason) {
  for_each_live(state_, ex_, [code, reason](std::shared_ptr<net::WsConnection> ws) {
    return [](std::shared_ptr<net::WsConnection> ws, std::uint16_t c,
              std::string r) -> asio::awaitable<void> {
      co_await ws->close(c, std::move(r));
    }(ws, code, reason);
  });
}

void FakeObs::send_event_then_close_all(std::string event_type, std::uint16_t code) {
  for_each_live(state_, ex_, [event_type, code](std::shared_ptr<net::WsConnection> ws) {
    return [](std::shared_ptr<net::WsConnection> ws, std::string type,
              std::uint16_t c) -> asio::awaitable<void> {
      // One coroutine does both writes, since two separate actions would be spawned independently,
      // with no promise that the event goes first.
      co_await ws->write_text(event(type));
      co_await ws->close(c, {});
    }(ws, event_type, code);
  });
}

void FakeObs::drop_all() {
  for (auto& ws : state_->snapshot()) ws->drop();
}

void FakeObs::stop() {
  // Set first, so that deaf connections leave their waiting loop and get back to reading, where
  // they can notice the end.
  state_->stopped = true;
  if (server_) server_->stop();
}

int FakeObs::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}
int FakeObs::identified() const {
  std::lock_guard lock(state_->mutex);
  return state_->identified;
}
int FakeObs::pongs() const {
  return state_->pongs.load();
}
std::vector<json> FakeObs::identifies() const {
  std::lock_guard lock(state_->mutex);
  return state_->identifies;
}
std::vector<json> FakeObs::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace sorvel::test
