#include "relay_client/relay_client.hpp"

#include "core/backend_address.hpp"
#include "core/codes.hpp"
#include "core/duration_text.hpp"
#include "core/log.hpp"
#include "core/supervise.hpp"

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

namespace {

constexpr std::string_view kBacklogComment =
    "The agent is overloaded: too many answers are waiting for the service";

std::minstd_rand& random_engine() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return engine;
}

}  // namespace

asio::awaitable<void> run_relay_client(std::shared_ptr<RelayClient> client) {
  co_await keep_running(
      "[Relay]", [&] { return client->run(); },
      [&](std::string_view line) { client->report(line); });
  client->retire();
}

void start_relay_client(const asio::any_io_executor& ex, EmitFn emit, RelayCommandReceiver commands,
                        std::shared_ptr<LinkJunction> junction, RelayClientOptions options) {
  auto client = std::make_shared<RelayClient>(std::move(emit), std::move(commands),
                                              std::move(junction), std::move(options));
  asio::co_spawn(ex, run_relay_client(std::move(client)), asio::detached);
}

RelayClient::RelayClient(EmitFn emit, RelayCommandReceiver commands,
                         std::shared_ptr<LinkJunction> junction, RelayClientOptions options)
    : emit_(std::move(emit)),
      commands_(std::move(commands)),
      junction_(std::move(junction)),
      options_(std::move(options)),
      machine_(options_.timing) {}

void RelayClient::emit_status(bool connected) const {
  if (emit_) emit_("relay-status", json{{"connected", connected}});
}

void RelayClient::emit_refusal(const Refusal& refusal) const {
  if (emit_) emit_("relay-error", json{{"code", refusal.code}, {"reason", refusal.reason}});
}

void RelayClient::announce(RelayLinkState state) {
  if (announced_ == state) return;
  if (state == RelayLinkState::disconnected && !announced_) return;
  announced_ = state;
  if (emit_) emit_("relay-link", relay_link_event(state, machine_.backoff(), machine_.refused()));
}

void RelayClient::retire() {
  end_connection(false);
  if (junction_->relay == this) junction_->relay = nullptr;
}

asio::awaitable<void> RelayClient::run() {
  if (!waker_) {
    ex_ = co_await asio::this_coro::executor;
    waker_ = Waker::create(ex_);
    commands_.attach(waker_);
  }
  end_connection(false);  // after an internal error: start from nothing
  junction_->relay = this;
  for (;;) {
    if (machine_.waits_for_command()) {
      announce(RelayLinkState::disconnected);
      auto step = machine_.on_idle_command(co_await next_command());
      if (step == RelayMachine::IdleStep::end) co_return;
      if (step == RelayMachine::IdleStep::keep_waiting) continue;
    }
    const bool up = co_await attempt();
    if (up) {
      co_await connection_loop();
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

asio::awaitable<bool> RelayClient::attempt() {
  const RelayTarget& target = machine_.target();
  const std::string address = relay_url(target.url);
  out("[Relay] connecting to " + printable(address));
  announce(RelayLinkState::connecting);
  if (auto error = handshake_address_error(address)) {
    err("[Relay] failed to build request: " + *error);
    co_return false;
  }
  // The handshake carries the access token and the API key.
  if (auto refused = clear_text_address_error(address)) {
    err("[Relay] not connecting: " + *refused);
    co_return false;
  }

  net::WsConnectOptions connect_options;
  connect_options.headers = handshake_headers(target.token, target.api_key);
  connect_options.timeout = options_.connect_timeout;
  connect_options.max_message = options_.max_message;
  connect_options.write_timeout = options_.write_timeout;
  connect_options.max_queued_bytes = options_.max_queued_bytes;
  connect_options.keep_alive = options_.keep_alive;
  connect_options.write_group = options_.write_group;
  std::string url = address;
  auto result = co_await net::ws_connect(std::move(url), std::move(connect_options));
  if (!result) {
    if (result.http_status() == 403) {
      const Refusal refusal = forbidden_refusal();
      err(refusal.log_line);
      emit_refusal(refusal);
    } else if (result.error == asio::error::timed_out) {
      err("[Relay] connect failed: the service did not complete the connection within " +
          describe_duration(options_.connect_timeout));
    } else {
      err("[Relay] connect failed: " + result.error_text);
    }
    co_return false;
  }

  out("[Relay] connected");
  emit_status(true);
  announce(RelayLinkState::connected);
  auto last_status = machine_.on_handshake_succeeded();

  ws_ = result.connection;
  reader_ended_ = false;
  asio::co_spawn(ex_, read_frames(shared_from_this(), ws_, ++generation_), asio::detached);
  // The service's view of OBS may be stale after an outage: tell it the last known state.
  if (last_status) ws_->send_text(std::move(*last_status));
  while (!held_.empty()) {
    Held held = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= held.text.size();
    send_response(held.correlation_id, std::move(held.text));
  }
  co_return true;
}

asio::awaitable<void> RelayClient::read_frames(std::shared_ptr<RelayClient> self,
                                               std::shared_ptr<net::WsConnection> ws,
                                               std::uint64_t generation) {
  std::exception_ptr failure;
  try {
    for (;;) {
      net::Frame frame = co_await ws->read();
      if (generation != self->generation_) co_return;
      if (self->on_frame(*ws, frame)) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (generation != self->generation_) co_return;
  if (failure) self->err("[Relay] internal error: " + describe_exception(failure));
  self->reader_ended_ = true;
  self->waker_->notify();
}

bool RelayClient::on_frame(net::WsConnection& ws, net::Frame& frame) {
  switch (frame.kind) {
    case net::Frame::Kind::text:
      on_text(ws, frame.data);
      return false;
    case net::Frame::Kind::binary:
      return false;
    case net::Frame::Kind::close: {
      std::optional<std::uint16_t> code;
      if (frame.close_code != 0 && frame.close_code != sorvel::code(CloseCode::no_status)) {
        code = frame.close_code;
      }
      if (auto refusal = machine_.on_close_frame(code)) {
        err(refusal->log_line);
        emit_refusal(*refusal);
      }
      return true;
    }
    case net::Frame::Kind::end:
      return true;
    case net::Frame::Kind::error:
      if (frame.error == net::LinkError::write_stalled) {
        err("[Relay] error: the service took no data for " +
            describe_duration(options_.write_timeout.value_or(Clock::duration{})));
      } else if (frame.error == net::LinkError::queue_full) {
        err("[Relay] error: the service stopped taking our answers");
      } else {
        err("[Relay] error: " + frame.error.message());
      }
      return true;
  }
  return true;
}

void RelayClient::on_text(net::WsConnection& ws, const std::string& text) {
  auto message = read_relay_message(text);
  if (std::holds_alternative<RelayPing>(message)) {
    ws.send_text(pong_message());
  } else if (auto* notice = std::get_if<VersionNotice>(&message)) {
    out("[Relay] newer version available: " + printable(notice->latest_version));
    if (emit_) {
      emit_("version-available", json{{"latest_version", notice->latest_version},
                                      {"macos_download_link", notice->macos_download_link},
                                      {"windows_download_link", notice->windows_download_link}});
    }
  } else if (auto* request = std::get_if<RelayRequest>(&message)) {
    if (request->correlation_id && request->correlation_id->size() > kMaxCorrelationId) {
      err("[Relay] dropped a request: its correlationId is longer than " +
          std::to_string(kMaxCorrelationId) + " bytes");
      return;
    }
    if (request->request_type.size() > kMaxRequestType) {
      err("[Relay] dropped a request: its requestType is longer than " +
          std::to_string(kMaxRequestType) + " bytes");
      return;
    }
    if (request->correlation_id && ws.backlog_bytes() > options_.max_answer_backlog) {
      err("[Relay] answered correlationId=" + printable(*request->correlation_id) +
          " as overloaded: the service has not taken the earlier answers yet");
      json status = {{"code", sorvel::code(RequestStatus::not_ready)},
                     {"comment", kBacklogComment},
                     {"result", false}};
      ws.send_text(query_response_message(*request->correlation_id, json(), std::move(status)));
      return;
    }
    out("[Relay] forwarding to OBS: " + printable(request->request_type) +
        " (correlationId=" + correlation_id_form(request->correlation_id) + ")");
    // With no OBS client the request goes unanswered, as when OBS is down.
    if (junction_->obs) {
      junction_->obs->forward(obs_cmd::Request(std::move(request->request_type),
                                               std::move(request->correlation_id),
                                               std::move(request->request_data)));
    }
  }
}

void RelayClient::deliver(ObsResponse response) {
  std::string text =
      query_response_message(response.correlation_id, std::move(response.response_data),
                             std::move(response.request_status));
  if (ws_ && !reader_ended_) return send_response(response.correlation_id, std::move(text));
  if (held_.size() >= options_.max_held_responses ||
      held_bytes_ + text.size() > options_.max_held_bytes) {
    err("[Relay] dropped the OBS response for correlationId=" + printable(response.correlation_id) +
        ": the relay is down and enough answers wait");
    return;
  }
  held_bytes_ += text.size();
  held_.push_back({std::move(response.correlation_id), std::move(text)});
}

void RelayClient::send_response(const std::string& correlation_id, std::string text) {
  out("[Relay] sending OBS response for correlationId=" + printable(correlation_id));
  ws_->send_text(std::move(text));
}

asio::awaitable<void> RelayClient::connection_loop() {
  bool closing = false;
  for (;;) {
    if (reader_ended_) break;
    auto polled = commands_.try_receive();
    if (polled.item || polled.closed) {
      auto action = machine_.on_connected_command(polled.item);
      if (action.step == RelayMachine::ConnectedStep::send_status) {
        ws_->send_text(std::move(action.status_message));
      } else if (action.step == RelayMachine::ConnectedStep::close_and_end) {
        closing = true;
        break;
      } else if (action.step == RelayMachine::ConnectedStep::drop_and_end) {
        break;
      }
      continue;
    }
    co_await waker_->wait();
  }
  end_connection(closing);
}

// Sends a Close frame without a code and lets the peer answer in the background (Beast bounds
// the closing handshake), or drops the connection at once.
void RelayClient::end_connection(bool closing) {
  ++generation_;
  reader_ended_ = false;
  auto ws = std::exchange(ws_, nullptr);
  if (!ws) return;
  if (!closing) return ws->drop();
  asio::co_spawn(
      ex_,
      [ws]() -> asio::awaitable<void> {
        std::optional<std::uint16_t> no_code;
        std::string no_reason;
        co_await ws->close(no_code, std::move(no_reason));
        ws->drop();
      },
      asio::detached);
}

asio::awaitable<bool> RelayClient::wait_before_retry() {
  const auto deadline = Clock::now() + machine_.backoff();
  announce(RelayLinkState::waiting);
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
