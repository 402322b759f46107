#include "obs_client/obs_machine.hpp"

#include "core/codes.hpp"
#include "core/json_text.hpp"
#include "obs_client/messages.hpp"

#include <algorithm>
#include <utility>

namespace sorvel::obs {

using nlohmann::json;

std::string_view cause_name(FailCause cause) {
  switch (cause) {
    case FailCause::not_running:
      return "not-running";
    case FailCause::password_refused:
      return "password-refused";
    case FailCause::password_missing:
      return "password-missing";
    case FailCause::not_obs_websocket:
      return "not-obs-websocket";
    case FailCause::timed_out:
      return "timed-out";
    case FailCause::old_obs_websocket:
      return "old-obs-websocket";
    case FailCause::kicked:
      return "kicked";
    case FailCause::obs_closing:
      return "obs-closing";
    case FailCause::obs_not_responding:
      return "obs-not-responding";
  }
  return "not-running";
}

std::optional<FailCause> close_cause(std::uint16_t close_code) {
  switch (close_code) {
    case code(CloseCode::going_away):  // OBS is quitting
      return FailCause::obs_closing;
    case code(CloseCode::unsupported_rpc_version):
      return FailCause::old_obs_websocket;
    case code(CloseCode::session_invalidated):
      return FailCause::kicked;
    default:
      return std::nullopt;
  }
}

bool is_exit_started(const json& message) {
  const std::string* type = string_member(member(message, "d"), "eventType");
  return message_op(message) == op::event && type && *type == "ExitStarted";
}

namespace {

ObsMachine::Step make_step(bool let_go, bool dial, std::optional<bool> status, bool announce) {
  ObsMachine::Step step;
  step.let_go = let_go;
  step.dial = dial;
  step.status = status;
  step.announce = announce;
  return step;
}

}  // namespace

std::chrono::steady_clock::duration retry_delay(unsigned attempt, const ObsTiming& timing) {
  auto delay = timing.retry_delay;
  // With 5 s and 60 s the waits are 5, 10, 20, 40 and then 60 s, the fifth being 80 cut down
  // below. Stopping at retry_max also keeps a large attempt count from overflowing the duration.
  for (unsigned i = 0; i < attempt && delay < timing.retry_max; ++i) delay *= 2;
  return std::min(delay, timing.retry_max);
}

ObsMachine::Step ObsMachine::on_connect(ObsTarget target) {
  target_ = std::move(target);
  attempts_ = 0;
  quick_until_.reset();
  cause_.reset();
  probing_ = false;
  if (suspended_) {  // dialled on Resume
    state_ = State::suspended;
    return make_step(true, false, std::nullopt, true);
  }
  state_ = State::connecting;
  return make_step(true, true, std::nullopt, true);
}

ObsMachine::Step ObsMachine::on_disconnect() {
  state_ = State::disconnected;
  cause_.reset();
  reported_connected_ = false;
  probing_ = false;
  // "obs-status" false even when nothing was connected: the window's state is certain after it.
  return make_step(true, false, false, true);
}

ObsMachine::Step ObsMachine::on_attempt_succeeded(std::string obs_websocket_version) {
  if (state_ != State::connecting)
    return make_step(true, false, std::nullopt, false);  // a stale attempt
  state_ = State::connected;
  attempts_ = 0;
  quick_until_.reset();
  cause_.reset();
  probing_ = false;
  version_ = std::move(obs_websocket_version);
  reported_connected_ = true;
  Step step = make_step(false, false, true, true);
  step.check = timing_.ping_after;
  return step;
}

ObsMachine::Step ObsMachine::on_attempt_failed(FailCause cause, Clock::time_point now) {
  if (state_ != State::connecting) return {};
  return wait_or_stop(cause, now);
}

ObsMachine::Step ObsMachine::on_connection_lost(std::optional<FailCause> cause,
                                                Clock::time_point now) {
  if (state_ != State::connected) return {};
  attempts_ = 0;
  quick_until_ = now + timing_.quick_period;  // an OBS that restarts is back within seconds
  return wait_or_stop(cause, now);
}

ObsMachine::Step ObsMachine::on_retry_due() {
  if (state_ != State::waiting) return {};
  state_ = State::connecting;
  // Nothing to let go of: wait_or_stop did that when the wait began.
  return make_step(false, true, std::nullopt, true);
}

ObsMachine::Step ObsMachine::on_check_due(Clock::duration silence, Clock::time_point now) {
  if (state_ != State::connected) return {};
  if (probing_) {
    // The check comes probe_deadline_ after the ping: a shorter silence began after it.
    if (silence >= probe_deadline_) {
      return on_connection_lost(FailCause::obs_not_responding, now);
    }
    probing_ = false;
  }
  if (silence >= timing_.ping_after) return probe(timing_.answer_deadline);
  Step step;
  step.check = timing_.ping_after - silence;
  return step;
}

ObsMachine::Step ObsMachine::on_suspend() {
  suspended_ = true;
  if (state_ == State::disconnected || state_ == State::suspended) return {};
  Step step = make_step(true, false, std::nullopt, true);
  if (reported_connected_) {
    step.status = false;
    reported_connected_ = false;
  }
  state_ = State::suspended;
  cause_.reset();
  probing_ = false;
  return step;
}

ObsMachine::Step ObsMachine::on_resume(Clock::time_point now) {
  suspended_ = false;
  switch (state_) {
    case State::suspended:
    case State::waiting:
    // Resumed without a Suspend first: an attempt from before the sleep, whose deadline counted
    // no time while the computer slept, is started again.
    case State::connecting:
      return dial_afresh(now);
    case State::connected:
      // Resumed without a Suspend first: the link may have died meanwhile.
      return probe(timing_.check_deadline);
    case State::disconnected:
      return {};
  }
  return {};
}

ObsMachine::Step ObsMachine::on_network_changed(bool available) {
  if (state_ == State::waiting && available) {
    state_ = State::connecting;
    return make_step(false, true, std::nullopt, true);
  }
  // A new path may have left the old connection dead (only a loopback OBS is spared that).
  if (state_ == State::connected && !(probing_ && probe_deadline_ <= timing_.check_deadline)) {
    return probe(timing_.check_deadline);
  }
  return {};
}

ObsMachine::Step ObsMachine::dial_afresh(Clock::time_point now) {
  attempts_ = 0;
  // OBS may be starting with the computer: the quick retries apply.
  quick_until_ = now + timing_.quick_period;
  cause_.reset();
  state_ = State::connecting;
  return make_step(true, true, std::nullopt, true);
}

ObsMachine::Step ObsMachine::probe(Clock::duration deadline) {
  probing_ = true;
  probe_deadline_ = deadline;
  Step step;
  step.ping = true;
  step.check = deadline;
  return step;
}

ObsMachine::Step ObsMachine::wait_or_stop(std::optional<FailCause> cause, Clock::time_point now) {
  Step step = make_step(true, false, std::nullopt, true);
  if (reported_connected_) {
    step.status = false;
    reported_connected_ = false;
  }
  cause_ = cause;
  probing_ = false;
  if (target_.host.empty() || cause == FailCause::kicked) {
    // Nothing to dial (a configuration to fix, not a peer to wait for), or OBS asked the agent
    // not to come back by itself.
    state_ = State::disconnected;
    return step;
  }
  state_ = State::waiting;
  if (quick_until_ && now < *quick_until_) {
    wait_ = std::min(timing_.quick_retry, timing_.retry_delay);
  } else {
    quick_until_.reset();
    wait_ = retry_delay(attempts_++, timing_);
  }
  return step;
}

json ObsMachine::link_event() const {
  // Suspended reads as waiting: for the computer to wake, with no countdown.
  static constexpr const char* kStates[] = {"disconnected", "connecting", "connected", "waiting",
                                            "waiting"};
  json event = {
      {"state", kStates[static_cast<int>(state_)]}, {"host", target_.host}, {"port", target_.port}};
  if (cause_ && (state_ == State::waiting || state_ == State::disconnected))
    event["cause"] = cause_name(*cause_);
  if (state_ == State::waiting) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait_).count();
    if (ms % 1000 == 0) {
      event["retryInSeconds"] = ms / 1000;
    } else {
      event["retryInSeconds"] = static_cast<double>(ms) / 1000.0;
    }
  }
  if (state_ == State::connected) event["obsWebSocketVersion"] = version_;
  return event;
}

}  // namespace sorvel::obs
