#pragma once
// The OBS link's decisions without any I/O: when to dial, how long to wait before the next
// attempt, what to tell the window ("obs-link") and the rest of the agent ("obs-status").
// ObsClient performs what it says; tests step it with plain values.
//
// While a target is set and the user has not disconnected, every failed attempt and every lost
// connection is retried after retry_delay, doubling up to retry_max, whatever the cause but
// one: OBS's user removed the agent's session ("kicked"), and obs-websocket asks such a client
// not to come back by itself, so the link waits for the next Connect. A Connect or Disconnect
// ends an attempt or a wait at once.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::obs {

struct ObsTiming {
  std::chrono::steady_clock::duration retry_delay = std::chrono::seconds(5);
  std::chrono::steady_clock::duration retry_max = std::chrono::seconds(60);
  std::chrono::steady_clock::duration connect_bound = std::chrono::seconds(10);
};

// Why an attempt failed or a connection ended, as "obs-link" names it.
enum class FailCause {
  not_running,
  password_refused,
  password_missing,
  not_obs_websocket,
  timed_out,
  old_obs_websocket,  // OBS closed with 4010: it speaks an older protocol
  kicked,             // OBS closed with 4011: its user removed the agent's session
  obs_closing,        // OBS closed with 1001 or announced ExitStarted: not a failure
};
std::string_view cause_name(FailCause cause);

// What a close code from OBS says, when it says more than "the connection ended". 4009
// (authentication failed) is not here: whether the password was refused or missing depends on
// what was sent.
std::optional<FailCause> close_cause(std::uint16_t code);

// An Event (op 5) "ExitStarted": OBS is quitting, and its connection ends soon.
bool is_exit_started(const nlohmann::json& message);

struct ObsTarget {
  std::string host;
  std::uint16_t port = 4455;
  std::string password;
};

// The wait before retry number `attempt` (0-based): retry_delay doubled attempt times, at most
// retry_max.
std::chrono::steady_clock::duration retry_delay(unsigned attempt, const ObsTiming& timing);

class ObsMachine {
 public:
  enum class State { disconnected, connecting, connected, waiting };

  // What the client does after a step, in this order.
  struct Step {
    bool let_go = false;         // release the connection or attempt in hand
    bool dial = false;           // start an attempt at target()
    std::optional<bool> status;  // emit "obs-status" {"connected": status}
    bool announce = false;       // emit "obs-link" with link_event()
  };

  explicit ObsMachine(ObsTiming timing = {}) : timing_(timing) {}

  Step on_connect(ObsTarget target);
  Step on_disconnect();
  Step on_attempt_succeeded(std::string obs_websocket_version);
  Step on_attempt_failed(FailCause cause);
  // cause: what OBS said as it ended the connection (close_cause, or obs_closing for
  // ExitStarted); none when it just ended.
  Step on_connection_lost(std::optional<FailCause> cause = std::nullopt);
  Step on_retry_due();  // the wait of retry_in() has passed

  State state() const { return state_; }
  const ObsTarget& target() const { return target_; }
  const ObsTiming& timing() const { return timing_; }
  // While waiting: how long before the next attempt.
  std::chrono::steady_clock::duration retry_in() const { return wait_; }

  // "obs-link": {"state", "host", "port", "cause" (after a failed attempt), "retryInSeconds"
  // (while waiting), "obsWebSocketVersion" (while connected)}.
  nlohmann::json link_event() const;

 private:
  Step wait_or_stop(std::optional<FailCause> cause);

  ObsTiming timing_;
  ObsTarget target_;
  State state_ = State::disconnected;
  unsigned attempts_ = 0;
  std::chrono::steady_clock::duration wait_{};
  std::optional<FailCause> cause_;
  std::string version_;
  bool reported_connected_ = false;  // the last "obs-status" said connected
};

}  // namespace sorvel::obs
