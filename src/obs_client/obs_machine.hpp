#pragma once
// The OBS link's decisions without any I/O: when to dial, how long to wait before the next
// attempt, what to tell the window ("obs-link") and the rest of the agent ("obs-status").
// ObsClient performs what it says; tests step it with plain values.
//
// While a target is set and the user has not disconnected, every failed attempt and every lost
// connection is retried after retry_delay, doubling up to retry_max, whatever the cause but
// one: OBS's user removed the agent's session ("kicked"), and obs-websocket asks such a client
// not to come back by itself, so the link waits for the next Connect. A Connect or Disconnect
// ends an attempt or a wait at once. After the loss of an identified OBS (it quit, restarted,
// crashed) the first retries come at a short steady interval for a while, so that an OBS that
// starts again is linked within seconds.
//
// Liveness: a link that has carried nothing from OBS for ping_after is sent a WebSocket ping;
// when nothing at all (pong or any other frame) comes within answer_deadline the link ends as
// "obs-not-responding" and is dialled again. Any frame counts as life, so a busy link sends no
// pings. The machine is told the silence (the time since OBS's last frame) whenever the timer
// it asked for fires.
//
// The computer's power: Suspend lets go of the link and dials nothing until Resume; Resume
// starts the back-off again and dials at once; a network change checks an open link with a ping
// and a short deadline, and a network that is back ends a wait at once.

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
  // After an identified OBS was lost: retries this often (never slower than retry_delay)…
  std::chrono::steady_clock::duration quick_retry = std::chrono::seconds(2);
  // …for this long, then the doubling waits.
  std::chrono::steady_clock::duration quick_period = std::chrono::seconds(60);
  // Silence from OBS before a ping, and how long a ping waits for any frame: an OBS that froze
  // is noticed within 40 s; an idle link costs a ping and its pong every 30 s.
  std::chrono::steady_clock::duration ping_after = std::chrono::seconds(30);
  std::chrono::steady_clock::duration answer_deadline = std::chrono::seconds(10);
  // The deadline of the ping that checks an open link after a network change or a wake.
  std::chrono::steady_clock::duration check_deadline = std::chrono::seconds(5);
};

// Why an attempt failed or a connection ended, as "obs-link" names it.
enum class FailCause {
  not_running,
  password_refused,
  password_missing,
  not_obs_websocket,
  timed_out,
  old_obs_websocket,   // OBS closed with 4010: it speaks an older protocol
  kicked,              // OBS closed with 4011: its user removed the agent's session
  obs_closing,         // OBS closed with 1001 or announced ExitStarted: not a failure
  obs_not_responding,  // the link stayed open, but OBS answered nothing within the deadline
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
  using Clock = std::chrono::steady_clock;
  // suspended: the computer sleeps; the link is wanted and dialled on Resume.
  enum class State { disconnected, connecting, connected, waiting, suspended };

  // What the client does after a step, in this order.
  struct Step {
    bool let_go = false;         // release the connection or attempt in hand
    bool dial = false;           // start an attempt at target()
    std::optional<bool> status;  // emit "obs-status" {"connected": status}
    bool announce = false;       // emit "obs-link" with link_event()
    bool ping = false;           // send OBS a ping frame
    // (Re)arm the liveness timer: on_check_due once this has passed.
    std::optional<Clock::duration> check;
  };

  explicit ObsMachine(ObsTiming timing = {}) : timing_(timing) {}

  Step on_connect(ObsTarget target);
  Step on_disconnect();
  Step on_attempt_succeeded(std::string obs_websocket_version);
  Step on_attempt_failed(FailCause cause, Clock::time_point now = Clock::now());
  // cause: what OBS said as it ended the connection (close_cause, or obs_closing for
  // ExitStarted); none when it just ended.
  Step on_connection_lost(std::optional<FailCause> cause = std::nullopt,
                          Clock::time_point now = Clock::now());
  Step on_retry_due();  // the wait of retry_in() has passed
  // The liveness timer fired; silence: how long since OBS's last frame of any kind. A pong to
  // our ping may be told at once as a check with no silence.
  Step on_check_due(Clock::duration silence, Clock::time_point now = Clock::now());

  Step on_suspend();
  Step on_resume(Clock::time_point now = Clock::now());
  Step on_network_changed(bool available);

  State state() const { return state_; }
  const ObsTarget& target() const { return target_; }
  const ObsTiming& timing() const { return timing_; }
  // While waiting: how long before the next attempt.
  std::chrono::steady_clock::duration retry_in() const { return wait_; }
  // A ping is out and its deadline not yet passed.
  bool probing() const { return probing_; }

  // "obs-link": {"state", "host", "port", "cause" (after a failed attempt), "retryInSeconds"
  // (while waiting), "obsWebSocketVersion" (while connected)}.
  nlohmann::json link_event() const;

 private:
  Step wait_or_stop(std::optional<FailCause> cause, Clock::time_point now);
  Step dial_afresh(Clock::time_point now);
  Step probe(Clock::duration deadline);

  ObsTiming timing_;
  ObsTarget target_;
  State state_ = State::disconnected;
  unsigned attempts_ = 0;
  std::chrono::steady_clock::duration wait_{};
  std::optional<FailCause> cause_;
  std::string version_;
  bool reported_connected_ = false;  // the last "obs-status" said connected
  // Retries come at the quick interval until then (set when an identified OBS is lost).
  std::optional<Clock::time_point> quick_until_;
  bool suspended_ = false;  // between Suspend and Resume
  bool probing_ = false;
  Clock::duration probe_deadline_{};
};

}  // namespace sorvel::obs
