#include "relay_client/relay_machine.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace sorvel::relay {

nlohmann::json relay_link_event(RelayLinkState state, std::chrono::milliseconds retry,
                                bool refused) {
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

void RelayMachine::take_connect(const relay_cmd::Connect& connect) {
  target_ = {connect.url, connect.token, connect.api_key};
  stop_requested_ = false;
  refused_ = false;
  backoff_ = timing_.initial_backoff;
}

RelayMachine::IdleStep RelayMachine::on_idle_command(const std::optional<RelayCommand>& command) {
  if (!command) return IdleStep::end;
  if (auto* connect = std::get_if<relay_cmd::Connect>(&*command)) {
    take_connect(*connect);
    return IdleStep::connect;  // also with an empty url: that attempt fails and is logged
  }
  if (auto* status = std::get_if<relay_cmd::ObsStatus>(&*command)) {
    last_obs_status_ = status->status;
  }
  return IdleStep::keep_waiting;
}

std::optional<std::string> RelayMachine::on_handshake_succeeded() {
  backoff_ = timing_.initial_backoff;
  if (!last_obs_status_) return std::nullopt;
  return agent_status_message(*last_obs_status_);
}

RelayMachine::ConnectedAction RelayMachine::on_connected_command(
    const std::optional<RelayCommand>& command) {
  if (!command) {
    stop_requested_ = true;
    return {ConnectedStep::drop_and_end, {}};
  }
  return std::visit(
      [&](const auto& item) -> ConnectedAction {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, relay_cmd::Disconnect>) {
          stop_requested_ = true;
          return {ConnectedStep::close_and_end, {}};
        } else if constexpr (std::is_same_v<T, relay_cmd::Connect>) {
          // stop_requested stays clear: the new target is tried after the initial back-off.
          target_ = {item.url, item.token, item.api_key};
          backoff_ = timing_.initial_backoff;
          refused_ = false;
          return {ConnectedStep::close_and_end, {}};
        } else if constexpr (std::is_same_v<T, relay_cmd::ObsStatus>) {
          last_obs_status_ = item.status;
          return {ConnectedStep::send_status, agent_status_message(item.status)};
        } else {
          return {ConnectedStep::nothing, {}};
        }
      },
      *command);
}

std::optional<Refusal> RelayMachine::on_close_frame(std::optional<std::uint16_t> close_code) {
  auto refusal = close_refusal(close_code);
  if (refusal) stop_requested_ = refused_ = true;
  return refusal;
}

bool RelayMachine::on_connection_ended() {
  if (!stop_requested_) return false;
  target_.url.clear();
  return true;
}

RelayMachine::WaitStep RelayMachine::on_wait_command(const std::optional<RelayCommand>& command) {
  if (!command) return WaitStep::end;
  return std::visit(
      [&](const auto& item) -> WaitStep {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, relay_cmd::Connect>) {
          take_connect(item);
          return WaitStep::go_on;
        } else if constexpr (std::is_same_v<T, relay_cmd::Disconnect>) {
          stop_requested_ = true;
          refused_ = false;
          target_.url.clear();
          return WaitStep::go_on;
        } else if constexpr (std::is_same_v<T, relay_cmd::ObsStatus>) {
          last_obs_status_ = item.status;
          return WaitStep::keep_waiting;
        } else {
          return WaitStep::keep_waiting;
        }
      },
      *command);
}

void RelayMachine::on_sleep_elapsed() {
  backoff_ = std::min(backoff_ * 2, timing_.max_backoff);
}

}  // namespace sorvel::relay
