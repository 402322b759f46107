#include "relay_client/relay_client.hpp"

#include "core/log.hpp"
#include "net/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>

namespace sorvel::relay {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

void log_to_console(LogStream stream, std::string_view line) {
  stream == LogStream::out ? log::info(line) : log::error(line);
}

asio::awaitable<void> run_owned(std::shared_ptr<RelayClient> client) {
  co_await client->run();
}

void start_relay_client(const asio::any_io_executor& ex, EmitFn emit, RelayCommandReceiver commands,
                        ObsResponseReceiver responses, ObsCommandSender obs_commands,
                        RelayClientOptions options) {
  auto client =
      std::make_shared<RelayClient>(std::move(emit), std::move(commands), std::move(responses),
                                    std::move(obs_commands), std::move(options));
  auto task = run_owned(std::move(client));
  asio::co_spawn(ex, std::move(task), asio::detached);
}

namespace {

// One frame at a time: the reader stays at most one frame ahead of the loop that handles them.
constexpr std::size_t kFrameQueue = 1;

bool ends_stream(const net::Frame& frame) {
  return frame.kind != net::Frame::Kind::text && frame.kind != net::Frame::Kind::binary;
}

// Arguments of coroutines are named values moved in: GCC 12 destroys an aggregate temporary
// built inside a co_await expression twice.

// Reads frames for the connection loop until the stream ends or the loop stops listening.
asio::awaitable<void> read_frames(std::shared_ptr<net::WsConnection> ws, Sender<net::Frame> out) {
  for (;;) {
    net::Frame frame = co_await ws->read();
    const bool last = ends_stream(frame);
    if (!co_await out.send(std::move(frame)) || last) co_return;
  }
}

// Sends a Close frame without a code and lets the peer answer in the background; Beast bounds
// the closing handshake, and the connection is dropped after it either way.
void close_in_background(const asio::any_io_executor& ex, std::shared_ptr<net::WsConnection> ws) {
  asio::co_spawn(
      ex,
      [ws]() -> asio::awaitable<void> {
        std::optional<std::uint16_t> no_code;
        std::string no_reason;
        co_await ws->close(no_code, std::move(no_reason));
        ws->drop();
      },
      asio::detached);
}

std::minstd_rand& random_engine() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return engine;
}

}  // namespace

struct RelayClient::Connection {
  std::shared_ptr<net::WsConnection> ws;
  Receiver<net::Frame> frames;
};

RelayClient::RelayClient(EmitFn emit, RelayCommandReceiver commands, ObsResponseReceiver responses,
                         ObsCommandSender obs_commands, RelayClientOptions options)
    : emit_(std::move(emit)),
      commands_(std::move(commands)),
      responses_(std::move(responses)),
      obs_commands_(std::move(obs_commands)),
      options_(std::move(options)),
      machine_(options_.timing) {}

void RelayClient::emit_status(bool connected) const {
  if (emit_) emit_("relay-status", json{{"connected", connected}});
}

void RelayClient::emit_refusal(const Refusal& refusal) const {
  if (emit_) emit_("relay-error", json{{"code", refusal.code}, {"reason", refusal.reason}});
}

asio::awaitable<void> RelayClient::run() {
  waker_ = Waker::create(co_await asio::this_coro::executor);
  commands_.attach(waker_);
  responses_.attach(waker_);
  for (;;) {
    if (machine_.waits_for_command()) {
      auto step = machine_.on_idle_command(co_await next_command());
      if (step == RelayMachine::IdleStep::end) co_return;
      if (step == RelayMachine::IdleStep::keep_waiting) continue;
    }
    if (auto connection = co_await attempt()) {
      co_await connection_loop(*connection);
      out("[Relay] disconnected");
      emit_status(false);
      if (machine_.on_connection_ended()) continue;  // idle until the next Connect
    }
    if (co_await wait_before_retry()) co_return;
  }
}

asio::awaitable<std::optional<RelayCommand>> RelayClient::next_command() {
  for (;;) {
    auto polled = commands_.try_receive();
    if (polled.item) co_return std::move(polled.item);
    if (polled.closed) co_return std::nullopt;
    co_await waker_->wait();
  }
}

asio::awaitable<std::optional<RelayClient::Connection>> RelayClient::attempt() {
  const RelayTarget& target = machine_.target();
  const std::string address = relay_url(target.url);
  out("[Relay] connecting to " + printable(address));
  if (auto error = handshake_address_error(address)) {
    err("[Relay] failed to build request: " + *error);
    co_return std::nullopt;
  }

  net::WsConnectOptions connect_options;
  connect_options.headers = handshake_headers(target.token, target.api_key);
  connect_options.timeout = options_.connect_timeout;
  std::string url = address;
  auto result = co_await net::ws_connect(std::move(url), std::move(connect_options));
  if (!result) {
    if (result.http_status == 403) {
      const Refusal refusal = forbidden_refusal();
      err(refusal.log_line);
      emit_refusal(refusal);
    } else {
      err("[Relay] connect failed: " + result.error_text);
    }
    co_return std::nullopt;
  }

  out("[Relay] connected");
  emit_status(true);
  auto last_status = machine_.on_handshake_succeeded();

  auto [frames_tx, frames_rx] = make_channel<net::Frame>(kFrameQueue);
  frames_rx.attach(waker_);
  auto reader = read_frames(result.connection, std::move(frames_tx));
  asio::co_spawn(co_await asio::this_coro::executor, std::move(reader), asio::detached);
  // The service's view of OBS may be stale after an outage: tell it the last known state.
  if (last_status) co_await result.connection->write_text(std::move(*last_status));
  co_return Connection{std::move(result.connection), std::move(frames_rx)};
}

asio::awaitable<void> RelayClient::connection_loop(Connection& connection) {
  auto& ws = connection.ws;
  bool closing = false;

  // Each handler returns true when the connection has ended.
  auto on_frame = [&](net::Frame& frame) -> asio::awaitable<bool> {
    switch (frame.kind) {
      case net::Frame::Kind::text:
        break;
      case net::Frame::Kind::binary:
        co_return false;
      case net::Frame::Kind::close: {
        std::optional<std::uint16_t> code;
        if (frame.close_code != 0 && frame.close_code != 1005) code = frame.close_code;
        if (auto refusal = machine_.on_close_frame(code)) {
          err(refusal->log_line);
          emit_refusal(*refusal);
        }
        co_return true;
      }
      case net::Frame::Kind::end:
        co_return true;
      case net::Frame::Kind::error:
        err("[Relay] error: " + frame.error.message());
        co_return true;
    }

    auto message = read_relay_message(frame.data);
    if (std::holds_alternative<RelayPing>(message)) {
      std::string pong = pong_message();
      co_await ws->write_text(std::move(pong));
    } else if (auto* notice = std::get_if<VersionNotice>(&message)) {
      out("[Relay] newer version available: " + printable(notice->latest_version));
      if (emit_) {
        emit_("version-available", json{{"latest_version", notice->latest_version},
                                        {"macos_download_link", notice->macos_download_link},
                                        {"windows_download_link", notice->windows_download_link}});
      }
    } else if (auto* request = std::get_if<RelayRequest>(&message)) {
      out("[Relay] forwarding to OBS: " + printable(request->request_type) +
          " (correlationId=" + correlation_id_form(request->correlation_id) + ")");
      // A gone OBS client just means no answer: the request is dropped.
      ObsCommand item =
          obs_cmd::Request{std::move(request->request_type), std::move(request->correlation_id),
                           std::move(request->request_data)};
      co_await obs_commands_.send(std::move(item));
    }
    co_return false;
  };

  auto on_response = [&](ObsResponse& response) -> asio::awaitable<void> {
    out("[Relay] sending OBS response for correlationId=" + printable(response.correlation_id));
    std::string text = query_response_message(response.correlation_id, response.response_data,
                                              response.request_status);
    co_await ws->write_text(std::move(text));
  };

  auto on_command = [&](std::optional<RelayCommand>& command) -> asio::awaitable<bool> {
    auto action = machine_.on_connected_command(command);
    switch (action.step) {
      case RelayMachine::ConnectedStep::nothing:
        co_return false;
      case RelayMachine::ConnectedStep::send_status:
        co_await ws->write_text(std::move(action.status_message));
        co_return false;
      case RelayMachine::ConnectedStep::close_and_end:
        closing = true;
        co_return true;
      case RelayMachine::ConnectedStep::drop_and_end:
        co_return true;
    }
    co_return false;
  };

  // Frames, OBS responses and commands, looked at from a random start each time so that none
  // starves the others; nothing is taken from a source that is not handled at once.
  std::uniform_int_distribution<int> pick(0, 2);
  bool ended = false;
  while (!ended) {
    bool handled = false;
    const int first = pick(random_engine());
    for (int k = 0; k < 3 && !handled && !ended; ++k) {
      switch ((first + k) % 3) {
        case 0: {
          auto polled = connection.frames.try_receive();
          if (polled.item) {
            handled = true;
            ended = co_await on_frame(*polled.item);
          } else if (polled.closed) {
            ended = true;  // the reader is gone: the stream has ended
          }
          break;
        }
        case 1: {
          if (responses_closed_) break;
          auto polled = responses_.try_receive();
          if (polled.item) {
            handled = true;
            co_await on_response(*polled.item);
          } else if (polled.closed) {
            responses_closed_ = true;  // no OBS client any more: nothing more will come
          }
          break;
        }
        case 2: {
          auto polled = commands_.try_receive();
          if (polled.item || polled.closed) {
            handled = true;
            ended = co_await on_command(polled.item);
          }
          break;
        }
      }
    }
    if (!handled && !ended) co_await waker_->wait();
  }

  // Stop listening first, so the reader ends instead of waiting for room to hand over a frame.
  connection.frames = Receiver<net::Frame>();
  if (closing) {
    close_in_background(co_await asio::this_coro::executor, std::move(ws));
  } else {
    ws->drop();
  }
}

asio::awaitable<bool> RelayClient::wait_before_retry() {
  const auto deadline = Clock::now() + machine_.backoff();
  std::bernoulli_distribution sleep_first(0.5);
  for (;;) {
    // When the sleep has ended and a command is ready too, either may go first.
    const bool check_sleep_first = sleep_first(random_engine());
    if (check_sleep_first && Clock::now() >= deadline) {
      machine_.on_sleep_elapsed();
      co_return false;
    }
    auto polled = commands_.try_receive();
    if (polled.item || polled.closed) {
      switch (machine_.on_wait_command(polled.item)) {
        case RelayMachine::WaitStep::end:
          co_return true;
        case RelayMachine::WaitStep::go_on:
          co_return false;
        case RelayMachine::WaitStep::keep_waiting:
          continue;
      }
    }
    if (Clock::now() >= deadline) {
      machine_.on_sleep_elapsed();
      co_return false;
    }
    co_await waker_->wait(deadline);
  }
}

}  // namespace sorvel::relay
