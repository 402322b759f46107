#include "relay_client/relay_client.hpp"

#include "core/codes.hpp"
#include "core/duration_text.hpp"
#include "core/log.hpp"
#include "core/supervise.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace sorvel::relay {

namespace asio = boost::asio;
using nlohmann::json;

void log_to_console(LogStream stream, std::string_view line) {
  stream == LogStream::out ? log::info(line) : log::error(line);
}

asio::awaitable<void> run_relay_client(std::shared_ptr<RelayClient> client) {
  // A restart after an internal error calls run() on the same client, so the machine's target, the
  // last OBS state and the held answers survive it. retire() comes only after the last run.
  co_await keep_running(
      "[Relay]", [&] { return client->run(); },
      [&](std::string_view line) { client->report(line); });
  client->retire();
}

void start_relay_client(const asio::any_io_executor& ex, EmitFn emit, RelayCommandReceiver commands,
                        std::shared_ptr<LinkJunction> junction, RelayClientOptions options) {
  // attempt() calls shared_from_this(), which needs a shared_ptr owner; the coroutine's argument
  // then keeps the client alive after this function returns.
  auto client = std::make_shared<RelayClient>(std::move(emit), std::move(commands),
                                              std::move(junction), std::move(options));
  asio::co_spawn(ex, run_relay_client(std::move(client)), asio::detached);
}

namespace {

RelayLimits limits_of(const RelayClientOptions& options) {
  RelayLimits limits;
  limits.max_answer_backlog = options.max_answer_backlog;
  limits.max_held_responses = options.max_held_responses;
  limits.max_held_bytes = options.max_held_bytes;
  return limits;
}

}  // namespace

RelayClient::RelayClient(EmitFn emit, RelayCommandReceiver commands,
                         std::shared_ptr<LinkJunction> junction, RelayClientOptions options)
    : emit_(std::move(emit)),
      commands_(std::move(commands)),
      junction_(std::move(junction)),
      options_(std::move(options)),
      machine_(options_.timing, limits_of(options_)) {}

asio::awaitable<void> RelayClient::run() {
  if (!timer_) {
    ex_ = co_await asio::this_coro::executor;
    timer_ = std::make_unique<asio::steady_timer>(ex_);
  }
  junction_->relay = this;
  // After an internal error: what was in hand is gone, the machine goes on from there.
  if (std::exchange(started_, true)) apply(machine_.on_restart(Clock::now()));
  for (;;) {
    auto command = co_await commands_.receive();
    const bool closed = !command;
    apply(machine_.on_command(command, Clock::now()));
    if (closed) co_return;
  }
}

void RelayClient::retire() {
  retired_ = true;
  let_go(relay_act::LetGo::Close::none);
  ++timer_generation_;
  if (timer_) timer_->cancel();
  if (junction_->relay == this) junction_->relay = nullptr;
}

void RelayClient::deliver(ObsResponse response) {
  std::string text =
      query_response_message(response.correlation_id, std::move(response.response_data),
                             std::move(response.request_status));
  apply(machine_.on_response(response.correlation_id, std::move(text)));
}

// Carries out a step in order. A Forward may come back here at once (the remote-control guard
// answers some requests on the spot): the machine has finished its step by then.
void RelayClient::apply(RelayStep step) {
  if (retired_) return;
  for (auto& action : step.actions) {
    std::visit(
        [&](auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, relay_act::Log>) {
            options_.log(a.stream, a.line);
          } else if constexpr (std::is_same_v<T, relay_act::Emit>) {
            if (emit_) emit_(a.event, a.payload);
          } else if constexpr (std::is_same_v<T, relay_act::Dial>) {
            asio::co_spawn(ex_, attempt(shared_from_this(), generation_, std::move(a.address)),
                           asio::detached);
          } else if constexpr (std::is_same_v<T, relay_act::Send>) {
            if (link_) link_->send_text(std::move(a.text));
          } else if constexpr (std::is_same_v<T, relay_act::Ping>) {
            if (auto ws = link_) {
              asio::co_spawn(
                  ex_, [ws]() -> asio::awaitable<void> { co_await ws->ping(); }, asio::detached);
            }
          } else if constexpr (std::is_same_v<T, relay_act::Forward>) {
            // With no OBS client the request goes unanswered, as when OBS is down.
            if (junction_->obs) junction_->obs->forward(std::move(a.request));
          } else if constexpr (std::is_same_v<T, relay_act::LetGo>) {
            let_go(a.close);
          } else if constexpr (std::is_same_v<T, relay_act::End>) {
            // run() returns after this step.
          }
        },
        action);
  }
  arm_timer();
}

void RelayClient::arm_timer() {
  if (!timer_ || retired_) return;
  const auto wake = machine_.wake_at();
  if (wake == armed_at_) return;
  armed_at_ = wake;
  const auto generation = ++timer_generation_;
  if (!wake) {
    timer_->cancel();
    return;
  }
  timer_->expires_at(*wake);
  timer_->async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
    if (ec || generation != self->timer_generation_) return;
    self->armed_at_.reset();
    const std::size_t backlog = self->link_ ? self->link_->backlog_bytes() : 0;
    self->apply(self->machine_.on_timer(Clock::now(), backlog));
  });
}

// The closing handshake goes on in the background (Beast bounds it), or the connection is
// dropped at once. An attempt under way sees the new generation when it returns.
void RelayClient::let_go(relay_act::LetGo::Close close) {
  ++generation_;
  auto ws = std::exchange(link_, nullptr);
  if (!ws) return;
  if (close == relay_act::LetGo::Close::none) return ws->drop();
  std::optional<std::uint16_t> code;
  std::string reason;
  if (close == relay_act::LetGo::Close::going_away) {
    code = sorvel::code(CloseCode::going_away);
    reason = "going away";
  }
  asio::co_spawn(
      ex_,
      [ws, code, reason = std::move(reason)]() mutable -> asio::awaitable<void> {
        co_await ws->close(code, std::move(reason));
        ws->drop();
      },
      asio::detached);
}

asio::awaitable<void> RelayClient::attempt(std::shared_ptr<RelayClient> self,
                                           std::uint64_t generation, std::string address) {
  std::exception_ptr failure;
  try {
    co_await self->connect_and_read(generation, std::move(address));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && generation == self->generation_) {
    self->report("[Relay] internal error: " + describe_exception(failure));
    // As if the connection had ended: the usual retry rule applies.
    const auto now = Clock::now();
    if (self->machine_.state() == RelayMachine::State::connected) {
      self->apply(self->machine_.on_link_ended(std::nullopt, now));
    } else {
      self->apply(self->machine_.on_attempt_failed(
          {AttemptFailure::Kind::failed, describe_exception(failure)}, now));
    }
  }
}

asio::awaitable<void> RelayClient::connect_and_read(std::uint64_t generation, std::string address) {
  const RelayTarget& target = machine_.target();
  net::WsConnectOptions connect_options;
  connect_options.headers = handshake_headers(target.token, target.api_key);
  connect_options.timeout = options_.connect_timeout;
  connect_options.max_message = options_.max_message;
  connect_options.write_timeout = options_.write_timeout;
  connect_options.max_queued_bytes = options_.max_queued_bytes;
  connect_options.keep_alive = options_.keep_alive;
  connect_options.write_group = options_.write_group;
  auto result = co_await net::ws_connect(std::move(address), std::move(connect_options));
  if (generation != generation_) {
    if (result) result.connection->drop();
    co_return;
  }
  if (!result) {
    AttemptFailure failure;
    if (result.http_status() == kUpgradeForbidden) {
      failure.kind = AttemptFailure::Kind::forbidden;
    } else if (result.error == asio::error::timed_out) {
      failure.detail = "the service did not complete the connection within " +
                       describe_duration(options_.connect_timeout);
    } else {
      failure.detail = result.error_text;
    }
    apply(machine_.on_attempt_failed(failure, Clock::now()));
    co_return;
  }

  auto ws = result.connection;
  link_ = ws;
  // Pings and pongs are answered and seen inside read(): each shows the path is alive.
  ws->observe_control([weak = weak_from_this(), generation](net::Control, std::string_view) {
    auto self = weak.lock();
    if (self && generation == self->generation_) self->apply(self->machine_.on_heard(Clock::now()));
  });
  apply(machine_.on_attempt_succeeded(Clock::now()));
  for (;;) {
    net::Frame frame = co_await ws->read();
    if (generation != generation_) co_return;
    if (on_frame(frame)) co_return;
  }
}

bool RelayClient::on_frame(net::Frame& frame) {
  const auto now = Clock::now();
  switch (frame.kind) {
    case net::Frame::Kind::text:
      apply(machine_.on_text(frame.data, link_ ? link_->backlog_bytes() : 0, now));
      return false;
    case net::Frame::Kind::binary:
      apply(machine_.on_heard(now));
      return false;
    case net::Frame::Kind::close: {
      std::optional<std::uint16_t> code;
      if (frame.close_code != 0 && frame.close_code != sorvel::code(CloseCode::no_status)) {
        code = frame.close_code;
      }
      apply(machine_.on_close_frame(code, now));
      return true;
    }
    case net::Frame::Kind::end:
      apply(machine_.on_link_ended(std::nullopt, now));
      return true;
    case net::Frame::Kind::error: {
      std::string why;
      if (frame.error == net::LinkError::write_stalled) {
        why = "the service took no data for " +
              describe_duration(options_.write_timeout.value_or(Clock::duration{}));
      } else if (frame.error == net::LinkError::queue_full) {
        why = "the service stopped taking our answers";
      } else {
        why = frame.error.message();
      }
      apply(machine_.on_link_ended(std::move(why), now));
      return true;
    }
  }
  return true;
}

}  // namespace sorvel::relay
