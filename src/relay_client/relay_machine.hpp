#pragma once
// The relay client's decisions without any I/O: which target to use, when to connect, how long
// to wait before the next attempt, and when to stop. RelayClient performs what it says; tests
// step it with plain values.

#include "core/items.hpp"
#include "relay_client/relay_messages.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace sorvel::relay {

// The back-off doubles from `initial` up to `max`; tests shrink both.
struct RelayTiming {
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
};

// What the link is doing, as the window's "relay-link" event names it.
enum class RelayLinkState { disconnected, connecting, connected, waiting };

// "relay-link": {"state", "retryInSeconds" (while waiting: the back-off), "cause": "refused"
// (disconnected because the service refused the agent with 1008, 4000 or 4001)}. A
// "disconnected" without a cause is the user's (or the sign-out's) Disconnect.
nlohmann::json relay_link_event(RelayLinkState state, std::chrono::milliseconds retry,
                                bool refused);

struct RelayTarget {
  std::string url;
  std::string token;
  std::string api_key;
  bool operator==(const RelayTarget&) const = default;
};

class RelayMachine {
 public:
  explicit RelayMachine(RelayTiming timing = {})
      : timing_(timing), backoff_(timing.initial_backoff) {}

  const RelayTarget& target() const { return target_; }
  bool idle() const { return target_.url.empty(); }
  bool stop_requested() const { return stop_requested_; }
  // The service closed with a refusal and no Connect has come since.
  bool refused() const { return refused_; }
  std::chrono::milliseconds backoff() const { return backoff_; }
  // The OBS state last reported by the agent, kept also while disconnected.
  const std::optional<std::string>& last_obs_status() const { return last_obs_status_; }

  // True when the main loop should wait for a command before trying to connect.
  bool waits_for_command() const { return idle() || stop_requested_; }

  // A command taken while idle or stopped. `nullopt` is the closed command channel.
  enum class IdleStep { keep_waiting, connect, end };
  IdleStep on_idle_command(const std::optional<RelayCommand>& command);

  // After a successful handshake: the back-off starts again, and when the agent was ever told
  // the OBS state, that state is to be sent at once (returned as the message text).
  std::optional<std::string> on_handshake_succeeded();

  // A command taken while connected.
  enum class ConnectedStep {
    nothing,        // no effect on the connection
    send_status,    // send `status_message`
    close_and_end,  // send a Close frame without code; the connection has ended
    drop_and_end,   // the command channel is closed: end without a Close frame
  };
  struct ConnectedAction {
    ConnectedStep step = ConnectedStep::nothing;
    std::string status_message;
  };
  ConnectedAction on_connected_command(const std::optional<RelayCommand>& command);

  // A Close frame from the service. Returns the refusal to report for 1008/4000/4001 (the
  // client then stays idle until the next Connect); the connection ends in every case.
  std::optional<Refusal> on_close_frame(std::optional<std::uint16_t> close_code);

  // An open connection has ended. True when the client is now idle (a stop was requested);
  // otherwise the caller waits before retrying.
  bool on_connection_ended();

  // wait_before_retry: a command during the sleep, or the sleep's end.
  enum class WaitStep { keep_waiting, go_on, end };
  WaitStep on_wait_command(const std::optional<RelayCommand>& command);
  void on_sleep_elapsed();

 private:
  void take_connect(const relay_cmd::Connect& connect);

  RelayTiming timing_;
  RelayTarget target_;
  std::chrono::milliseconds backoff_;
  bool stop_requested_ = false;
  bool refused_ = false;
  std::optional<std::string> last_obs_status_;
};

}  // namespace sorvel::relay
