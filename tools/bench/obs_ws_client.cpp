/*
 * Drives one obs-websocket connection from handshake to close. connect() does the Hello, Identify
 * and Identified exchange by reading the socket itself, then hands all further reading to a
 * detached read_loop(). Each call() registers a slot under its request id, sends the request and
 * sleeps on the slot's waker; read_loop() stores the matching answer and wakes it. The mutex
 * guards the map of slots and their answers, and open_ tells callers that the reader has ended.
 */
#include "bench/obs_ws_client.hpp"

#include "obs_client/messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace sorvel::bench {

namespace asio = boost::asio;
using nlohmann::json;

// Shared by the waiting call() and the read loop, so it outlives its removal from pending_ while
// the reader is still about to notify.
struct ObsWsClient::Slot {
  std::shared_ptr<Waker> waker;
  std::optional<json> answer;
};

namespace {

// The next message with this op, skipping events; nothing on a deadline, a close or junk.
asio::awaitable<std::optional<json>> read_op(const std::shared_ptr<net::WsConnection>& ws,
                                             std::uint64_t wanted,
                                             ObsWsClient::Clock::time_point deadline) {
  // The deadline is a fixed point in time, so a stream of skipped events cannot stretch the wait.
  for (;;) {
    net::Frame frame = co_await ws->read(deadline);
    if (!frame.is_text()) co_return std::nullopt;
    auto message = obs::parse_message(frame.data);
    if (!message) co_return std::nullopt;
    auto op = obs::message_op(*message);
    if (op == wanted) co_return message;
    if (op != obs::op::event) co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<ObsWsClient::Connected> ObsWsClient::connect(std::string url, std::string password,
                                                             Clock::duration bound) {
  // Taken before connecting, so the time spent there is deducted from the wait for Hello and
  // Identified.
  const auto deadline = Clock::now() + bound;
  net::WsConnectOptions options;
  options.timeout = bound;
  auto result = co_await net::ws_connect(std::move(url), std::move(options));
  if (!result) co_return Connected{nullptr, result.error_text};
  auto ws = result.connection;

  auto hello = co_await read_op(ws, obs::op::hello, deadline);
  if (!hello) co_return Connected{nullptr, "no Hello"};
  std::string identify = obs::identify_message(password, *hello);
  if (auto ec = co_await ws->write_text(std::move(identify)))
    co_return Connected{nullptr, ec.message()};
  auto identified = co_await read_op(ws, obs::op::identified, deadline);
  if (!identified) co_return Connected{nullptr, "not identified (wrong password?)"};

  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<ObsWsClient> client(new ObsWsClient(ws));
  auto reader = read_loop(client);
  // Started after Identified has been read, so the handshake and the loop do not compete for
  // frames. The loop owns a reference to the client, which therefore lives at least until the
  // connection ends.
  asio::co_spawn(co_await asio::this_coro::executor, std::move(reader), asio::detached);
  co_return Connected{client, {}};
}

asio::awaitable<void> ObsWsClient::read_loop(std::shared_ptr<ObsWsClient> self) {
  for (;;) {
    net::Frame frame = co_await self->ws_->read();
    if (!frame.is_text()) break;
    auto message = obs::parse_message(frame.data);
    if (!message || obs::message_op(*message) != obs::op::request_response) continue;
    const json& d = sorvel::member(*message, "d");
    const json& id = sorvel::member(d, "requestId");
    if (!id.is_string()) continue;
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->pending_.find(id.get<std::string>());
      // The caller gave up at its deadline and erased the id, or the id was not one of its own.
      if (it == self->pending_.end()) continue;
      slot = it->second;
      slot->answer = d;
    }
    slot->waker->notify();
  }
  // Cleared before the lock is taken: a call already registered is woken below, and one that
  // registers later sees open_ as false at its first check.
  self->open_ = false;
  std::lock_guard lock(self->mutex_);
  for (auto& [id, slot] : self->pending_) slot->waker->notify();
}

asio::awaitable<std::optional<json>> ObsWsClient::call(std::string request_type,
                                                       std::optional<json> data,
                                                       Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  // Appended rather than "r" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on the latter.
  std::string id = "r";
  id += std::to_string(next_id_++);
  auto slot = std::make_shared<Slot>();
  slot->waker = Waker::create(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    // Registered before the request is written, so that even an immediate answer finds its slot.
    pending_[id] = slot;
  }
  std::string text = obs::request_message(request_type, id, data);
  co_await ws_->write_text(std::move(text));
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Checked again after each wake. An answer that is already there is returned even if the
      // deadline has passed; otherwise the moved optional is empty.
      if (slot->answer || !open_ || Clock::now() >= deadline) {
        pending_.erase(id);
        co_return std::move(slot->answer);
      }
    }
    co_await slot->waker->wait(deadline);
  }
}

asio::awaitable<void> ObsWsClient::close() {
  // 1000 is WebSocket's code for a normal closure.
  std::optional<std::uint16_t> code = 1000;
  std::string reason;
  co_await ws_->close(code, std::move(reason));
  ws_->drop();
}

}  // namespace sorvel::bench
