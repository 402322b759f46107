#include "obs_client/client.hpp"

#include "core/codes.hpp"
#include "core/duration_text.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/obs_messages.hpp"
#include "core/supervise.hpp"
#include "obs_client/messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <string>
#include <unordered_map>

namespace sorvel::obs {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

class ObsClient final : public ObsGate, public std::enable_shared_from_this<ObsClient> {
 public:
  ObsClient(ObsCommandReceiver commands, std::shared_ptr<LinkJunction> junction,
            std::shared_ptr<EventEmitter> events, ObsClientConfig config)
      : commands_(std::move(commands)),
        junction_(std::move(junction)),
        events_(std::move(events)),
        config_(std::move(config)),
        machine_(config_.timing()) {
    if (!config_.info) config_.info = [](std::string_view line) { log::info(line); };
    if (!config_.error) config_.error = [](std::string_view line) { log::error(line); };
  }

  void report(std::string_view line) const { config_.error(line); }

  asio::awaitable<void> run() {
    ex_ = co_await asio::this_coro::executor;
    if (!retry_timer_) retry_timer_ = std::make_unique<asio::steady_timer>(ex_);
    if (!check_timer_) check_timer_ = std::make_unique<asio::steady_timer>(ex_);
    junction_->obs = this;
    for (;;) {
      auto command = co_await commands_.receive();
      if (!command) break;
      if (auto* connect = std::get_if<obs_cmd::Connect>(&*command)) {
        apply(machine_.on_connect({connect->host, connect->port, connect->password}));
      } else if (std::holds_alternative<obs_cmd::Disconnect>(*command)) {
        apply(machine_.on_disconnect());
      } else if (std::holds_alternative<power_cmd::Suspend>(*command)) {
        apply(machine_.on_suspend());
      } else if (std::holds_alternative<power_cmd::Resume>(*command)) {
        apply(machine_.on_resume());
      } else if (auto* network = std::get_if<power_cmd::NetworkChanged>(&*command)) {
        apply(machine_.on_network_changed(network->available));
      }
    }
  }

  // After run() has ended for good: nothing of this client acts any more.
  void retire() {
    retired_ = true;
    let_go();
    if (junction_->obs == this) junction_->obs = nullptr;
  }

  void forward(obs_cmd::Request request) override {
    const auto state = machine_.state();
    if (state != ObsMachine::State::connected && state != ObsMachine::State::connecting) {
      if (request.correlation_id) unanswered(std::move(*request.correlation_id));
      return;
    }
    std::string request_id = new_request_id();
    std::string message =
        request_message(request.request_type, request_id, std::move(request.request_data));
    if (sent_.size() >= config_.max_waiting_requests ||
        waiting_bytes_ + message.size() > config_.max_waiting_bytes) {
      if (request.correlation_id) refuse(std::move(*request.correlation_id));
      return;
    }
    waiting_bytes_ += message.size();
    sent_.emplace(std::move(request_id), Sent{std::move(request.correlation_id), message.size()});
    if (link_) {
      link_->send_text(std::move(message));
    } else {
      held_.push_back(std::move(message));  // sent once OBS has identified us
    }
  }

 private:
  struct Sent {
    std::optional<std::string> correlation_id;
    std::size_t bytes = 0;
  };

  void apply(const ObsMachine::Step& step) {
    if (retired_) return;
    if (step.let_go) let_go();
    if (step.dial) {
      asio::co_spawn(ex_, attempt(shared_from_this(), generation_), asio::detached);
    }
    if (step.status) events_->emit("obs-status", json{{"connected", *step.status}});
    if (step.announce) events_->emit("obs-link", machine_.link_event());
    if (step.ping && link_) {
      asio::co_spawn(
          ex_, [ws = link_]() -> asio::awaitable<void> { co_await ws->ping(); }, asio::detached);
    }
    if (step.check) {
      check_timer_->expires_after(*step.check);
      check_timer_->async_wait(
          [self = shared_from_this(), generation = generation_](boost::system::error_code ec) {
            if (!ec && generation == self->generation_) self->check_liveness();
          });
    }
    // Every step into a wait announces it; other steps leave a running wait alone.
    if (step.announce && machine_.state() == ObsMachine::State::waiting) {
      retry_timer_->expires_after(machine_.retry_in());
      retry_timer_->async_wait(
          [self = shared_from_this(), generation = generation_](boost::system::error_code ec) {
            if (!ec && generation == self->generation_) self->apply(self->machine_.on_retry_due());
          });
    }
  }

  void check_liveness() {
    const auto silence = Clock::now() - last_heard_;
    auto step = machine_.on_check_due(silence);
    if (machine_.state() != ObsMachine::State::connected && link_) {
      config_.error("[OBS] connection lost: OBS answered nothing for " +
                    describe_duration(std::chrono::round<std::chrono::seconds>(silence)));
      // A frozen OBS would not finish a closing handshake either.
      std::exchange(link_, nullptr)->drop();
    }
    apply(step);
  }

  // Releases the connection or attempt in hand; what waited for it is dropped unanswered, as
  // with any connection that ends.
  void let_go() {
    ++generation_;
    retry_timer_->cancel();
    check_timer_->cancel();
    if (dialing_) std::exchange(dialing_, nullptr)->drop();
    if (auto ws = std::exchange(link_, nullptr)) {
      // The closing handshake (bounded by Beast) goes on in the background.
      asio::co_spawn(
          ex_, [ws]() -> asio::awaitable<void> { co_await ws->close(); }, asio::detached);
    }
    // Taken out first: the sink may record, but never calls back into this client.
    auto sent = std::exchange(sent_, {});
    for (auto& [request_id, entry] : sent) {
      if (entry.correlation_id) unanswered(std::move(*entry.correlation_id));
    }
    held_.clear();
    waiting_bytes_ = 0;
  }

  void refuse(std::string correlation_id) {
    deliver(ObsResponse(std::move(correlation_id), json(),
                        request_failure(RequestStatus::not_ready, kOverloadedComment)));
  }

  void deliver(ObsResponse response) {
    if (junction_->relay) junction_->relay->deliver(std::move(response));
  }

  void unanswered(std::string correlation_id) {
    if (junction_->relay) junction_->relay->unanswered(std::move(correlation_id));
  }

  void connect_failed(std::string_view why) const {
    config_.error("[OBS] connect failed: " + std::string(why));
  }

  // One connection from dialing to its end: connect, identify, then read OBS's answers.
  static asio::awaitable<void> attempt(std::shared_ptr<ObsClient> self, std::uint64_t generation) {
    std::exception_ptr failure;
    try {
      co_await self->connect_and_read(generation);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && generation == self->generation_) {
      self->report("[OBS] internal error: " + describe_exception(failure));
      // As if OBS had gone: the usual retry rule applies.
      if (self->machine_.state() == ObsMachine::State::connected) {
        self->apply(self->machine_.on_connection_lost());
      } else {
        self->apply(self->machine_.on_attempt_failed(FailCause::not_obs_websocket));
      }
    }
  }

  asio::awaitable<void> connect_and_read(std::uint64_t generation) {
    const ObsTarget target = machine_.target();
    const auto bound = config_.connect_bound;
    const auto deadline = Clock::now() + bound;
    const std::string timeout_text =
        "OBS did not complete the connection within " + describe_duration(bound);
    auto failed = [&](FailCause cause) {
      if (generation == generation_) apply(machine_.on_attempt_failed(cause));
    };

    net::WsConnectOptions options;
    options.timeout = bound;
    options.max_message = config_.max_message;
    options.write_timeout = config_.write_timeout;
    options.keep_alive = config_.keep_alive;
    options.write_group = config_.write_group;
    // Requests are capped before they are queued; this only catches an OBS that stops reading.
    options.max_queued_bytes = config_.max_waiting_bytes * 2;
    auto connected = co_await net::ws_connect(obs_url(target.host, target.port), options);
    if (generation != generation_) {
      if (connected) connected.connection->drop();
      co_return;
    }
    if (!connected) {
      const bool timed_out = connected.error == asio::error::timed_out;
      connect_failed(timed_out ? timeout_text : connected.error_text);
      failed(timed_out                      ? FailCause::timed_out
             : connected.http_status() != 0 ? FailCause::not_obs_websocket
                                            : FailCause::not_running);
      co_return;
    }
    auto ws = connected.connection;
    dialing_ = ws;

    // Identify. A refusal is not logged: OBS said no (a wrong password closes with 4009).
    bool hello_wants_password = false;
    std::string version;
    for (;;) {
      net::Frame frame = co_await ws->read(deadline);
      if (generation != generation_) co_return;
      if (frame.kind == net::Frame::Kind::error && frame.error == asio::error::timed_out) {
        connect_failed(timeout_text);
        co_return failed(FailCause::timed_out);
      }
      if (frame.kind == net::Frame::Kind::close &&
          frame.close_code == code(CloseCode::authentication_failed)) {
        co_return failed(target.password.empty() && hello_wants_password
                             ? FailCause::password_missing
                             : FailCause::password_refused);
      }
      if (frame.kind == net::Frame::Kind::close) {
        if (auto cause = close_cause(frame.close_code)) co_return failed(*cause);
      }
      auto message = frame.is_text() ? parse_message(frame.data) : std::nullopt;
      auto op = message ? message_op(*message) : std::nullopt;
      if (op == op::hello) {
        const json& d = member(*message, "d");
        hello_wants_password = member(d, "authentication").is_object();
        const json& v = member(d, "obsWebSocketVersion");
        version = v.is_string() ? v.get<std::string>() : std::string();
        ws->send_text(identify_message(target.password, *message));
      } else if (op == op::identified) {
        config_.info("[OBS] connected, rpcVersion=" + negotiated_rpc_version(*message));
        break;
      } else {
        co_return failed(FailCause::not_obs_websocket);
      }
    }
    dialing_.reset();
    link_ = ws;
    last_heard_ = Clock::now();
    // Any frame is a sign of life; a pong to our ping is looked at once, so an idle link's
    // timer is not woken again just to see it.
    ws->observe_control([weak = weak_from_this(), generation](net::Control kind, std::string_view) {
      auto self = weak.lock();
      if (!self || generation != self->generation_) return;
      self->last_heard_ = Clock::now();
      if (kind == net::Control::pong && self->machine_.probing()) {
        self->apply(self->machine_.on_check_due(Clock::duration{}));
      }
    });
    if (junction_->relay) junction_->relay->obs_identified();
    apply(machine_.on_attempt_succeeded(std::move(version)));
    while (!held_.empty()) {
      ws->send_text(std::move(held_.front()));
      held_.pop_front();
    }

    // Pings are answered inside read() and never end it.
    std::optional<FailCause> cause;  // what OBS said as the connection ended
    net::Frame frame;
    for (;;) {
      frame = co_await ws->read();
      if (generation != generation_) co_return;
      last_heard_ = Clock::now();
      if (!frame.is_text()) {
        if (frame.kind == net::Frame::Kind::close) {
          if (auto said = close_cause(frame.close_code)) cause = said;
        }
        break;
      }
      // OBS announced that it is quitting: the link stays up for the answers it still sends
      // (the guard holds new requests meanwhile), and its end is OBS closing, not a failure.
      if (take_answer(frame.data)) cause = FailCause::obs_closing;
    }
    // The connection ended itself: OBS stopped taking what the agent wrote.
    if (frame.error == net::LinkError::write_stalled) {
      config_.error("[OBS] connection lost: OBS took no data for " +
                    describe_duration(config_.write_timeout.value_or(Clock::duration{})));
    } else if (frame.error == net::LinkError::queue_full) {
      config_.error("[OBS] connection lost: OBS stopped taking our requests");
    }
    apply(machine_.on_connection_lost(cause));
  }

  // True when the message is OBS's announcement that it is quitting.
  bool take_answer(std::string_view text) {
    auto message = parse_message(text);
    if (!message) {
      if (!within_message_bounds(text)) refuse_oversized(text);
      return false;
    }
    const auto kind = message_op(*message);
    if (kind == op::event) {
      // The guard holds requests back while OBS switches its collection or profile.
      const std::string* type = string_member(member(*message, "d"), "eventType");
      if (type && junction_->relay)
        junction_->relay->obs_event(*type, member(member(*message, "d"), "eventData"));
      return is_exit_started(*message);
    }
    if (kind != op::request_response) return false;
    auto response = read_request_response(std::move(*message));
    auto correlation_id = take_sent(response.request_id);
    if (!correlation_id || !*correlation_id) return false;
    deliver(ObsResponse(std::move(**correlation_id), std::move(response.response_data),
                        std::move(response.request_status)));
    return false;
  }

  // The request's correlation id (none when it came without) once it has its answer; nothing
  // when the request id is not one we wait for.
  std::optional<std::optional<std::string>> take_sent(const std::string& request_id) {
    auto it = sent_.find(request_id);
    if (it == sent_.end()) return std::nullopt;
    auto correlation_id = std::move(it->second.correlation_id);
    waiting_bytes_ -= it->second.bytes;
    sent_.erase(it);
    return correlation_id;
  }

  // An answer too large to read: its requester is told so, and the link goes on.
  void refuse_oversized(std::string_view text) {
    auto request_id = oversized_request_id(text);
    auto correlation_id = request_id ? take_sent(*request_id) : std::nullopt;
    report("[OBS] dropped a message of OBS: it holds more than " + std::to_string(kMaxObsValues) +
           " values" + (correlation_id ? " (its request is answered as failed)" : ""));
    if (!correlation_id || !*correlation_id) return;
    deliver(ObsResponse(std::move(**correlation_id), json(),
                        request_failure(RequestStatus::processing_failed, kTooLargeComment)));
  }

  ObsCommandReceiver commands_;
  std::shared_ptr<LinkJunction> junction_;
  std::shared_ptr<EventEmitter> events_;
  ObsClientConfig config_;
  ObsMachine machine_;
  asio::any_io_executor ex_;
  std::unique_ptr<asio::steady_timer> retry_timer_;
  std::unique_ptr<asio::steady_timer> check_timer_;  // the link's liveness
  Clock::time_point last_heard_{};                   // OBS's last frame of any kind
  bool retired_ = false;

  // Bumped whenever the connection in hand is let go: an attempt, a reader or a timer of an
  // older generation sees it and does nothing more.
  std::uint64_t generation_ = 0;
  std::shared_ptr<net::WsConnection> dialing_;  // connected, not yet identified
  std::shared_ptr<net::WsConnection> link_;     // identified
  std::unordered_map<std::string, Sent> sent_;  // by request id: sent or held, unanswered
  std::deque<std::string> held_;                // requests that wait for identification
  std::size_t waiting_bytes_ = 0;
};

}  // namespace

asio::awaitable<void> run_obs_client(ObsCommandReceiver commands,
                                     std::shared_ptr<LinkJunction> junction,
                                     std::shared_ptr<EventEmitter> events, ObsClientConfig config) {
  auto client = std::make_shared<ObsClient>(std::move(commands), std::move(junction),
                                            std::move(events), std::move(config));
  co_await keep_running(
      "[OBS]", [&] { return client->run(); }, [&](std::string_view line) { client->report(line); });
  client->retire();
}

void start_obs_client(asio::any_io_executor ex, ObsCommandReceiver commands,
                      std::shared_ptr<LinkJunction> junction, std::shared_ptr<EventEmitter> events,
                      ObsClientConfig config) {
  asio::co_spawn(ex,
                 run_obs_client(std::move(commands), std::move(junction), std::move(events),
                                std::move(config)),
                 asio::detached);
}

}  // namespace sorvel::obs
