#include "relay_client/relay_machine.hpp"

#include "core/backend_address.hpp"
#include "core/codes.hpp"
#include "core/duration_text.hpp"
#include "core/json_text.hpp"
#include "core/obs_messages.hpp"

#include <algorithm>
#include <type_traits>

namespace sorvel::relay {

using nlohmann::json;
using namespace relay_act;

nlohmann::json relay_link_event(RelayLinkState state, std::chrono::milliseconds retry,
                                bool refused) {
  // Indexed by the enum's value, so the order must match RelayLinkState.
  static constexpr const char* kStates[] = {"disconnected", "connecting", "connected", "waiting"};
  nlohmann::json event = {{"state", kStates[static_cast<int>(state)]}};
  if (state == RelayLinkState::waiting) {
    // Whole seconds with the default timing; tests shorten it below a second.
    if (retry.count() % 1000 == 0) {
      event["retryInSeconds"] = retry.count() / 1000;
    } else {
      event["retryInSeconds"] = static_cast<double>(retry.count()) / 1000.0;
    }
  }
  if (state == RelayLinkState::disconnected && refused) event["cause"] = "refused";
  return event;
}

namespace {

// Whole seconds once it is a second or more: the line is read by people.
std::string silence(Clock::duration d) {
  if (d >= std::chrono::seconds(1)) d = std::chrono::duration_cast<std::chrono::seconds>(d);
  return describe_duration(d);
}

}  // namespace

void RelayMachine::log(RelayStep& step, LogStream stream, std::string line) const {
  step.actions.emplace_back(Log{stream, std::move(line)});
}

void RelayMachine::take_connect(const relay_cmd::Connect& connect) {
  target_ = {connect.url, connect.token, connect.api_key};
  refused_ = false;
  backoff_ = timing_.initial_backoff;
}

// "relay-link" once for each change of what the link does; no "disconnected" before anything.
void RelayMachine::announce(RelayStep& step) {
  json event;
  switch (state_) {
    case State::idle:
      event = relay_link_event(RelayLinkState::disconnected, backoff_, refused_);
      break;
    case State::connecting:
      event = relay_link_event(RelayLinkState::connecting, backoff_, false);
      break;
    case State::connected:
      event = relay_link_event(RelayLinkState::connected, backoff_, false);
      break;
    case State::waiting:
      // Asleep, nothing is dialled and no back-off counts down.
      event = asleep_ ? json{{"state", "disconnected"}, {"cause", "asleep"}}
                      : relay_link_event(RelayLinkState::waiting, backoff_, false);
      break;
  }
  auto same = [](const json& a, const json& b) {
    return a["state"] == b["state"] && a.value("cause", "") == b.value("cause", "");
  };
  if (announced_ && same(*announced_, event)) return;
  if (!announced_ && event["state"] == "disconnected") return;
  announced_ = event;
  step.actions.emplace_back(Emit{"relay-link", std::move(event)});
}

void RelayMachine::dial(RelayStep& step, Clock::time_point now) {
  state_ = State::connecting;
  wake_at_.reset();
  std::string address = relay_url(target_.url);
  log(step, LogStream::out, "[Relay] connecting to " + printable(address));
  announce(step);
  if (auto error = handshake_address_error(address)) {
    log(step, LogStream::err, "[Relay] failed to build request: " + *error);
    return wait(step, now);
  }
  // The handshake carries the access token and the API key.
  if (auto refused = clear_text_address_error(address)) {
    log(step, LogStream::err, "[Relay] not connecting: " + *refused);
    return wait(step, now);
  }
  step.actions.emplace_back(Dial{std::move(address)});
}

void RelayMachine::wait(RelayStep& step, Clock::time_point now) {
  state_ = State::waiting;
  if (asleep_) {
    wake_at_.reset();
  } else {
    wake_at_ = now + backoff_;
  }
  announce(step);
}

void RelayMachine::become_idle(RelayStep& step, bool refused) {
  state_ = State::idle;
  target_.url.clear();
  refused_ = refused;
  wake_at_.reset();
  announce(step);
}

void RelayMachine::forget_link() {
  answer_by_.reset();
  backlog_at_ping_ = 0;
}

void RelayMachine::connection_ended(RelayStep& step, bool stop, bool refused,
                                    Clock::time_point now) {
  forget_link();
  log(step, LogStream::out, "[Relay] disconnected");
  step.actions.emplace_back(Emit{"relay-status", json{{"connected", false}}});
  if (stop) return become_idle(step, refused);
  wait(step, now);
}

// A ping at once, and a short deadline: the path may have gone with the network or the sleep.
void RelayMachine::check_link(RelayStep& step, Clock::time_point now) {
  step.actions.emplace_back(Ping{});
  const auto by = now + timing_.check_within;
  if (!answer_by_ || by < *answer_by_) answer_by_ = by;
  backlog_at_ping_ = 0;  // no grace for a draining backlog
  wake_at_ = answer_by_;
}

void RelayMachine::send_response(RelayStep& step, const std::string& correlation_id,
                                 std::string text) const {
  log(step, LogStream::out,
      "[Relay] sending OBS response for correlationId=" + printable(correlation_id));
  step.actions.emplace_back(Send{std::move(text)});
}

RelayStep RelayMachine::on_command(const std::optional<RelayCommand>& command,
                                   Clock::time_point now) {
  RelayStep step;
  if (!command) {
    // Dropped without a Close frame; the task ends.
    if (state_ == State::connected) {
      step.actions.emplace_back(LetGo{});
      connection_ended(step, true, false, now);
    } else if (state_ == State::connecting) {
      step.actions.emplace_back(LetGo{});
    }
    wake_at_.reset();
    step.actions.emplace_back(End{});
    return step;
  }
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, relay_cmd::Connect>) {
          take_connect(item);
          if (state_ == State::connected) {
            // The new target is tried after the initial back-off.
            step.actions.emplace_back(LetGo{LetGo::Close::no_code});
            connection_ended(step, false, false, now);
          } else {
            if (state_ == State::connecting) step.actions.emplace_back(LetGo{});
            if (asleep_) return wait(step, now);  // dialled on Resume
            dial(step, now);
          }
        } else if constexpr (std::is_same_v<T, relay_cmd::Disconnect>) {
          if (state_ == State::connected) {
            step.actions.emplace_back(LetGo{LetGo::Close::no_code});
            connection_ended(step, true, false, now);
          } else if (state_ != State::idle) {
            if (state_ == State::connecting) step.actions.emplace_back(LetGo{});
            become_idle(step, false);
          }
        } else if constexpr (std::is_same_v<T, relay_cmd::ObsStatus>) {
          last_obs_status_ = item.status;
          if (state_ == State::connected) {
            step.actions.emplace_back(Send{agent_status_message(item.status)});
          }
        } else if constexpr (std::is_same_v<T, power_cmd::Suspend>) {
          if (asleep_) return;
          asleep_ = true;
          if (state_ == State::idle) return;
          log(step, LogStream::out,
              "[Relay] the computer is going to sleep: nothing is dialled until it wakes");
          if (state_ == State::connected) {
            step.actions.emplace_back(LetGo{LetGo::Close::going_away});
            connection_ended(step, false, false, now);
          } else {
            if (state_ == State::connecting) step.actions.emplace_back(LetGo{});
            wait(step, now);
          }
        } else if constexpr (std::is_same_v<T, power_cmd::Resume>) {
          asleep_ = false;
          backoff_ = timing_.initial_backoff;
          if (state_ == State::connected) {
            // Woken without having been told of the sleep: the link may be long gone.
            log(step, LogStream::out, "[Relay] the computer woke: checking the link");
            check_link(step, now);
          } else if (state_ != State::idle) {
            log(step, LogStream::out, "[Relay] the computer woke: dialling at once");
            // An attempt begun before the sleep may hang on a path that is gone.
            if (state_ == State::connecting) step.actions.emplace_back(LetGo{});
            dial(step, now);
          }
        } else if constexpr (std::is_same_v<T, power_cmd::NetworkChanged>) {
          if (state_ == State::connected) {
            log(step, LogStream::out, "[Relay] the network changed: checking the link");
            check_link(step, now);
          } else if (state_ == State::waiting && !asleep_ && item.available) {
            log(step, LogStream::out, "[Relay] the network is back: dialling at once");
            backoff_ = std::min(backoff_ * 2, timing_.max_backoff);
            dial(step, now);
          }
        }
      },
      *command);
  return step;
}

RelayStep RelayMachine::on_attempt_succeeded(Clock::time_point now) {
  RelayStep step;
  if (state_ != State::connecting) {
    step.actions.emplace_back(LetGo{});  // a stale attempt
    return step;
  }
  state_ = State::connected;
  log(step, LogStream::out, "[Relay] connected");
  step.actions.emplace_back(Emit{"relay-status", json{{"connected", true}}});
  announce(step);
  backoff_ = timing_.initial_backoff;
  forget_link();
  heard_at_ = now;
  wake_at_ = now + timing_.ping_after;
  // The service's view of OBS may be stale after an outage: tell it the last known state.
  if (last_obs_status_) step.actions.emplace_back(Send{agent_status_message(*last_obs_status_)});
  while (!held_.empty()) {
    Held held = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= held.text.size();
    send_response(step, held.correlation_id, std::move(held.text));
  }
  return step;
}

RelayStep RelayMachine::on_attempt_failed(const AttemptFailure& failure, Clock::time_point now) {
  RelayStep step;
  if (state_ != State::connecting) return step;
  switch (failure.kind) {
    case AttemptFailure::Kind::unusable_address:
      log(step, LogStream::err, "[Relay] failed to build request: " + failure.detail);
      break;
    case AttemptFailure::Kind::clear_text:
      log(step, LogStream::err, "[Relay] not connecting: " + failure.detail);
      break;
    case AttemptFailure::Kind::forbidden: {
      // Retried with the same token; the session keeper renews it on "relay-error" 403.
      const Refusal refusal = forbidden_refusal();
      log(step, LogStream::err, std::string(refusal.log_line));
      step.actions.emplace_back(
          Emit{"relay-error", json{{"code", refusal.code}, {"reason", refusal.reason}}});
      break;
    }
    case AttemptFailure::Kind::failed:
      log(step, LogStream::err, "[Relay] connect failed: " + failure.detail);
      break;
  }
  wait(step, now);
  return step;
}

RelayStep RelayMachine::on_heard(Clock::time_point now) {
  if (state_ != State::connected) return {};
  heard_at_ = now;
  if (answer_by_) {
    answer_by_.reset();
    wake_at_ = now + timing_.ping_after;
  }
  // Otherwise the timer stays where it is and looks at heard_at_ when it fires: a busy link
  // costs no timer work per frame.
  return {};
}

RelayStep RelayMachine::on_text(std::string_view text, std::size_t backlog, Clock::time_point now) {
  RelayStep step = on_heard(now);
  if (state_ != State::connected) return step;
  auto message = read_relay_message(text);
  if (std::holds_alternative<RelayPing>(message)) {
    step.actions.emplace_back(Send{pong_message()});
  } else if (auto* notice = std::get_if<VersionNotice>(&message)) {
    log(step, LogStream::out,
        "[Relay] newer version available: " + printable(notice->latest_version));
    step.actions.emplace_back(
        Emit{"version-available", json{{"latest_version", notice->latest_version},
                                       {"macos_download_link", notice->macos_download_link},
                                       {"windows_download_link", notice->windows_download_link}}});
  } else if (auto* request = std::get_if<RelayRequest>(&message)) {
    if (request->correlation_id && request->correlation_id->size() > kMaxCorrelationId) {
      log(step, LogStream::err,
          "[Relay] dropped a request: its correlationId is longer than " +
              std::to_string(kMaxCorrelationId) + " bytes");
      return step;
    }
    if (request->request_type.size() > kMaxRequestType) {
      log(step, LogStream::err,
          "[Relay] dropped a request: its requestType is longer than " +
              std::to_string(kMaxRequestType) + " bytes");
      return step;
    }
    if (request->correlation_id && backlog > limits_.max_answer_backlog) {
      log(step, LogStream::err,
          "[Relay] answered correlationId=" + printable(*request->correlation_id) +
              " as overloaded: the service has not taken the earlier answers yet");
      step.actions.emplace_back(
          Send{query_response_message(*request->correlation_id, json(),
                                      request_failure(RequestStatus::not_ready, kBacklogComment))});
      return step;
    }
    log(step, LogStream::out,
        "[Relay] forwarding to OBS: " + printable(request->request_type) +
            " (correlationId=" + correlation_id_form(request->correlation_id) + ")");
    step.actions.emplace_back(Forward{obs_cmd::Request(std::move(request->request_type),
                                                       std::move(request->correlation_id),
                                                       std::move(request->request_data))});
  }
  return step;
}

RelayStep RelayMachine::on_close_frame(std::optional<std::uint16_t> close_code,
                                       Clock::time_point now) {
  RelayStep step;
  if (state_ != State::connected) return step;
  step.actions.emplace_back(LetGo{});
  if (auto refusal = close_refusal(close_code)) {
    log(step, LogStream::err, std::string(refusal->log_line));
    step.actions.emplace_back(
        Emit{"relay-error", json{{"code", refusal->code}, {"reason", refusal->reason}}});
    connection_ended(step, true, true, now);  // idle until the next Connect
  } else {
    connection_ended(step, false, false, now);
  }
  return step;
}

RelayStep RelayMachine::on_link_ended(std::optional<std::string> error, Clock::time_point now) {
  RelayStep step;
  if (state_ != State::connected) return step;
  step.actions.emplace_back(LetGo{});
  if (error) log(step, LogStream::err, "[Relay] error: " + *error);
  connection_ended(step, false, false, now);
  return step;
}

RelayStep RelayMachine::on_response(const std::string& correlation_id, std::string text) {
  RelayStep step;
  if (state_ == State::connected) {
    send_response(step, correlation_id, std::move(text));
    return step;
  }
  if (held_.size() >= limits_.max_held_responses ||
      held_bytes_ + text.size() > limits_.max_held_bytes) {
    log(step, LogStream::err,
        "[Relay] dropped the OBS response for correlationId=" + printable(correlation_id) +
            ": the relay is down and enough answers wait");
    return step;
  }
  held_bytes_ += text.size();
  held_.push_back({correlation_id, std::move(text)});
  return step;
}

RelayStep RelayMachine::on_timer(Clock::time_point now, std::size_t backlog) {
  RelayStep step;
  if (!wake_at_ || now < *wake_at_) return step;
  if (state_ == State::waiting) {
    wake_at_.reset();
    backoff_ = std::min(backoff_ * 2, timing_.max_backoff);
    if (target_.url.empty()) {
      become_idle(step, false);
    } else {
      dial(step, now);
    }
    return step;
  }
  if (state_ != State::connected) {
    wake_at_.reset();
    return step;
  }
  if (answer_by_) {
    if (now < *answer_by_) {
      wake_at_ = answer_by_;
    } else if (backlog > 0 && backlog < backlog_at_ping_) {
      // Our answers still drain to the service: the path carries, the pong waits behind them.
      backlog_at_ping_ = backlog;
      answer_by_ = wake_at_ = now + timing_.pong_within;
    } else {
      step.actions.emplace_back(LetGo{});
      log(step, LogStream::err,
          "[Relay] error: the service sent nothing for " + silence(now - heard_at_) +
              " and answered no ping");
      connection_ended(step, false, false, now);
    }
    return step;
  }
  if (now - heard_at_ >= timing_.ping_after) {
    step.actions.emplace_back(Ping{});
    backlog_at_ping_ = backlog;
    answer_by_ = wake_at_ = now + timing_.pong_within;
  } else {
    wake_at_ = heard_at_ + timing_.ping_after;
  }
  return step;
}

RelayStep RelayMachine::on_restart(Clock::time_point now) {
  RelayStep step;
  switch (state_) {
    case State::connected:
      step.actions.emplace_back(LetGo{});
      connection_ended(step, false, false, now);
      break;
    case State::connecting:
      step.actions.emplace_back(LetGo{});
      wait(step, now);
      break;
    case State::waiting:
      wait(step, now);
      break;
    case State::idle:
      break;
  }
  return step;
}

}  // namespace sorvel::relay
