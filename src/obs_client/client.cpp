#include "obs_client/client.hpp"

#include "core/log.hpp"
#include "net/websocket.hpp"
#include "obs_client/messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

namespace sorvel::obs {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::chrono::steady_clock::duration lost_connection_delay(unsigned attempt,
                                                          const ObsClientConfig& config) {
  auto delay = config.retry_delay;
  for (unsigned i = 0; i < attempt && delay < config.retry_max; ++i) delay *= 2;
  return std::min(delay, config.retry_max);
}

namespace {

// Which identified connection is the current one. The mutex is held only to switch the current
// connection and announce its state, never across a wait, so that a reader of a replaced
// connection can neither report the newer one down nor clear its pending requests.
struct LinkState {
  std::mutex mutex;
  std::uint64_t current = 0;  // generation of the current connection; 0: none yet
};

// One identified connection: the client writes to it, its ObsReader reads from it.
struct Link {
  std::shared_ptr<net::WsConnection> ws;
  std::uint64_t generation = 0;
  std::atomic<bool> ended{false};  // set by the reader when the connection is over
};

void emit_status(EventEmitter& events, bool connected) {
  events.emit("obs-status", json{{"connected", connected}});
}

std::string describe_duration(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

asio::awaitable<void> close_in_background(std::shared_ptr<net::WsConnection> ws) {
  co_await ws->close();
}

class ObsReader {
 public:
  ObsReader(std::shared_ptr<Link> link, std::shared_ptr<LinkState> state,
            std::shared_ptr<PendingRequests> pending, std::shared_ptr<EventEmitter> events,
            ObsResponseSender responses, std::shared_ptr<Waker> client_waker)
      : link_(std::move(link)),
        state_(std::move(state)),
        pending_(std::move(pending)),
        events_(std::move(events)),
        responses_(std::move(responses)),
        client_waker_(std::move(client_waker)) {}

  static asio::awaitable<void> run(ObsReader self) { co_await self.read_loop(); }

 private:
  asio::awaitable<void> read_loop() {
    for (;;) {
      // Pings are answered inside read() and never end it.
      net::Frame frame = co_await link_->ws->read();
      if (!frame.is_text()) break;
      auto message = parse_message(frame.data);
      if (!message || message_op(*message) != op::request_response) continue;
      auto response = read_request_response(*message);
      auto correlation_id = pending_->take(response.request_id);
      if (!correlation_id) continue;
      ObsResponse item{std::move(*correlation_id), std::move(response.response_data),
                       std::move(response.request_status)};
      // Waits while the channel is full; a closed channel drops the response.
      co_await responses_.send(std::move(item));
    }
    {
      std::lock_guard lock(state_->mutex);
      if (state_->current == link_->generation) {
        pending_->clear();
        emit_status(*events_, false);
      }
    }
    link_->ended = true;
    client_waker_->notify();
  }

  std::shared_ptr<Link> link_;
  std::shared_ptr<LinkState> state_;
  std::shared_ptr<PendingRequests> pending_;
  std::shared_ptr<EventEmitter> events_;
  ObsResponseSender responses_;
  std::shared_ptr<Waker> client_waker_;
};

class ObsClient {
 public:
  ObsClient(ObsCommandReceiver commands, ObsResponseSender responses,
            std::shared_ptr<PendingRequests> pending, std::shared_ptr<EventEmitter> events,
            ObsClientConfig config)
      : commands_(std::move(commands)),
        responses_(std::move(responses)),
        pending_(std::move(pending)),
        events_(std::move(events)),
        config_(std::move(config)) {
    if (!config_.info) config_.info = [](std::string_view line) { log::info(line); };
    if (!config_.error) config_.error = [](std::string_view line) { log::error(line); };
  }

  asio::awaitable<void> run() {
    ex_ = co_await asio::this_coro::executor;
    waker_ = Waker::create(ex_);
    commands_.attach(waker_);
    for (;;) {
      notice_lost_connection();
      if (recovering_ && Clock::now() >= next_attempt_) {
        held_ = co_await connect_and_identify();
        if (held_) {
          recovering_ = false;
        } else {
          next_attempt_ = Clock::now() + lost_connection_delay(++attempts_, config_);
        }
        continue;
      }
      auto polled = commands_.try_receive();
      if (polled.item) {
        co_await handle(std::move(*polled.item));
        co_await retry_once_if_idle();
        continue;
      }
      if (polled.closed) break;
      co_await waker_->wait(recovering_ ? next_attempt_ : Clock::time_point::max());
    }
    held_.reset();
  }

 private:
  void notice_lost_connection() {
    if (!held_ || !held_->ended) return;
    held_.reset();
    if (manual_disconnect_ || host_.empty()) return;
    recovering_ = true;
    attempts_ = 0;
    next_attempt_ = Clock::now() + lost_connection_delay(0, config_);
  }

  asio::awaitable<void> handle(ObsCommand command) {
    if (auto* connect = std::get_if<obs_cmd::Connect>(&command)) {
      host_ = connect->host;
      port_ = connect->port;
      password_ = connect->password;
      manual_disconnect_ = false;
      recovering_ = false;
      pending_->clear();
      // The replaced connection is released, not closed: its reader goes on until OBS ends it.
      held_ = co_await connect_and_identify();
    } else if (std::holds_alternative<obs_cmd::Disconnect>(command)) {
      manual_disconnect_ = true;
      recovering_ = false;
      pending_->clear();
      if (auto link = std::exchange(held_, nullptr)) {
        // The closing handshake completes in the background (the reader reads OBS's reply);
        // the client goes on with its commands meanwhile.
        asio::co_spawn(ex_, close_in_background(link->ws), asio::detached);
      }
      emit_status(*events_, false);
    } else {
      auto& request = std::get<obs_cmd::Request>(command);
      notice_lost_connection();
      if (!held_) co_return;  // not connected: dropped without an answer
      std::string request_id = new_request_id();
      if (request.correlation_id) pending_->insert(request_id, *request.correlation_id);
      // A failed write is ignored; its map entry stays until the next clear.
      co_await held_->ws->write_text(
          request_message(request.request_type, request_id, request.request_data));
    }
  }

  // A failed attempt earns one retry per handled command while idle; commands wait meanwhile.
  asio::awaitable<void> retry_once_if_idle() {
    notice_lost_connection();
    if (recovering_ || manual_disconnect_ || held_ || host_.empty()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, config_.retry_delay);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    held_ = co_await connect_and_identify();
  }

  void connect_failed(std::string_view why) {
    config_.error("[OBS] connect failed: " + std::string(why));
  }

  asio::awaitable<std::shared_ptr<Link>> connect_and_identify() {
    auto deadline = Clock::now() + config_.connect_bound;
    const std::string timeout_text =
        "OBS did not complete the connection within " + describe_duration(config_.connect_bound);
    net::WsConnectOptions options;
    options.timeout = config_.connect_bound;
    auto connected = co_await net::ws_connect(obs_url(host_, port_), options);
    if (!connected) {
      connect_failed(connected.error == asio::error::timed_out ? timeout_text
                                                               : connected.error_text);
      co_return nullptr;
    }
    auto ws = connected.connection;
    for (;;) {
      net::Frame frame = co_await ws->read(deadline);
      if (frame.kind == net::Frame::Kind::error && frame.error == asio::error::timed_out) {
        connect_failed(timeout_text);
        co_return nullptr;
      }
      // Everything else that goes wrong while identifying is silent: OBS refused us (wrong
      // password: close 4009) or spoke something else.
      if (!frame.is_text()) co_return nullptr;
      auto message = parse_message(frame.data);
      if (!message) co_return nullptr;
      auto op = message_op(*message);
      if (op == op::hello) {
        co_await ws->write_text(identify_message(password_, *message));
      } else if (op == op::identified) {
        co_return start_link(std::move(ws), *message);
      } else {
        co_return nullptr;
      }
    }
  }

  std::shared_ptr<Link> start_link(std::shared_ptr<net::WsConnection> ws, const json& identified) {
    auto link = std::make_shared<Link>();
    link->ws = std::move(ws);
    {
      std::lock_guard lock(state_->mutex);
      link->generation = ++generations_;
      state_->current = link->generation;
      config_.info("[OBS] connected, rpcVersion=" + negotiated_rpc_version(identified));
      emit_status(*events_, true);
    }
    asio::co_spawn(ex_,
                   ObsReader::run(ObsReader(link, state_, pending_, events_, responses_, waker_)),
                   asio::detached);
    return link;
  }

  ObsCommandReceiver commands_;
  ObsResponseSender responses_;
  std::shared_ptr<PendingRequests> pending_;
  std::shared_ptr<EventEmitter> events_;
  ObsClientConfig config_;
  asio::any_io_executor ex_;
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<LinkState> state_ = std::make_shared<LinkState>();

  std::string host_;
  std::uint16_t port_ = 4455;
  std::string password_;
  bool manual_disconnect_ = false;
  std::shared_ptr<Link> held_;
  std::uint64_t generations_ = 0;

  // Retrying a lost connection.
  bool recovering_ = false;
  unsigned attempts_ = 0;
  Clock::time_point next_attempt_;
};

}  // namespace

asio::awaitable<void> run_obs_client(ObsCommandReceiver commands, ObsResponseSender responses,
                                     std::shared_ptr<PendingRequests> pending,
                                     std::shared_ptr<EventEmitter> events, ObsClientConfig config) {
  ObsClient client(std::move(commands), std::move(responses), std::move(pending), std::move(events),
                   std::move(config));
  co_await client.run();
}

void start_obs_client(asio::any_io_executor ex, ObsCommandReceiver commands,
                      ObsResponseSender responses, std::shared_ptr<PendingRequests> pending,
                      std::shared_ptr<EventEmitter> events, ObsClientConfig config) {
  asio::co_spawn(ex,
                 run_obs_client(std::move(commands), std::move(responses), std::move(pending),
                                std::move(events), std::move(config)),
                 asio::detached);
}

}  // namespace sorvel::obs
