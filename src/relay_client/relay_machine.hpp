#pragma once
// The relay link's decisions without any I/O. Every event (a command, the result of an attempt,
// a frame, the end of the connection, the timer) goes in as plain values and comes back as one
// Step: what RelayClient does, in order. The machine also decides the caps on the service's
// requests, the overloaded answer while answers pile up, which answers are held while the link
// is down, the 403 and close-code rules, the link state the window is told, and when the link is
// pinged or given up as silent. Tests step it with plain values.
//
// Liveness: a link on which the service has sent nothing for ping_after gets a WebSocket ping
// frame; when nothing at all (a pong or any frame) comes within pong_within of it, the link is
// ended and dialled again after the usual back-off. While the agent's own answers are still
// draining to the service, the deadline moves on: the path is carrying.

#include "core/items.hpp"
#include "relay_client/relay_messages.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorvel::relay {

using Clock = std::chrono::steady_clock;

// The back-off doubles from `initial_backoff` up to `max_backoff`. A silent link is noticed
// within ping_after + pong_within; a check after a resume or a network change within
// check_within. Tests shrink them all.
struct RelayTiming {
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  std::chrono::milliseconds ping_after{15000};
  std::chrono::milliseconds pong_within{8000};
  std::chrono::milliseconds check_within{4000};
};

// A request whose correlation id or type is longer than this cannot be answered sensibly.
inline constexpr std::size_t kMaxCorrelationId = 1024;
inline constexpr std::size_t kMaxRequestType = 256;

// What may wait at once: the answers kept while the relay is down, and those not yet taken.
struct RelayLimits {
  // While more than this waits for a slow service, a new request is answered at once as
  // overloaded instead of being sent to OBS.
  std::size_t max_answer_backlog = 16 * 1024 * 1024;
  std::size_t max_held_responses = 256;
  std::size_t max_held_bytes = 64 * 1024 * 1024;
};

inline constexpr std::string_view kBacklogComment =
    "The agent is overloaded: too many answers are waiting for the service";

// What the link is doing, as the window's "relay-link" event names it.
enum class RelayLinkState { disconnected, connecting, connected, waiting };

// "relay-link": {"state", "retryInSeconds" (while waiting: the back-off), "cause": "refused"
// (disconnected because the service refused the agent with 1008, 4000 or 4001)}. A
// "disconnected" without a cause is the user's (or the sign-out's) Disconnect.
nlohmann::json relay_link_event(RelayLinkState state, std::chrono::milliseconds retry,
                                bool refused);

enum class LogStream { out, err };

struct RelayTarget {
  std::string url;
  std::string token;
  std::string api_key;
  bool operator==(const RelayTarget&) const = default;
};

// What the client does for a step.
namespace relay_act {
struct Log {
  LogStream stream;
  std::string line;
  bool operator==(const Log&) const = default;
};
struct Emit {
  std::string event;
  nlohmann::json payload;
  bool operator==(const Emit&) const = default;
};
// Start an attempt at `address` with the target's token and key.
struct Dial {
  std::string address;
  bool operator==(const Dial&) const = default;
};
// A text frame on the open link.
struct Send {
  std::string text;
  bool operator==(const Send&) const = default;
};
// A WebSocket ping frame on the open link.
struct Ping {
  bool operator==(const Ping&) const = default;
};
// The request to the OBS side.
struct Forward {
  obs_cmd::Request request;
};
// Release the connection or attempt in hand: dropped, or closed with a Close frame (without a
// code, or 1001 "going away").
struct LetGo {
  enum class Close { none, no_code, going_away };
  Close close = Close::none;
  bool operator==(const LetGo&) const = default;
};
// The command channel has closed: the task ends.
struct End {
  bool operator==(const End&) const = default;
};
}  // namespace relay_act
using RelayAction =
    std::variant<relay_act::Log, relay_act::Emit, relay_act::Dial, relay_act::Send, relay_act::Ping,
                 relay_act::Forward, relay_act::LetGo, relay_act::End>;

struct RelayStep {
  std::vector<RelayAction> actions;
};

// Why an attempt failed.
struct AttemptFailure {
  enum class Kind {
    unusable_address,  // no handshake request can be made from the address
    clear_text,        // the address would carry the credentials in clear
    forbidden,         // the handshake was answered with HTTP 403
    failed,            // anything else
  };
  Kind kind = Kind::failed;
  std::string detail;  // the error's text
};

class RelayMachine {
 public:
  enum class State { idle, connecting, connected, waiting };

  explicit RelayMachine(RelayTiming timing = {}, RelayLimits limits = {})
      : timing_(timing), limits_(limits), backoff_(timing.initial_backoff) {}

  // A command; nullopt is the closed command channel.
  RelayStep on_command(const std::optional<RelayCommand>& command, Clock::time_point now);
  RelayStep on_attempt_succeeded(Clock::time_point now);
  RelayStep on_attempt_failed(const AttemptFailure& failure, Clock::time_point now);
  // A text frame; backlog: bytes of the open link not yet taken by the socket.
  RelayStep on_text(std::string_view text, std::size_t backlog, Clock::time_point now);
  // Anything else from the service that shows the path is alive: a ping, a pong, a binary frame.
  RelayStep on_heard(Clock::time_point now);
  // A Close frame from the service (without a code: nullopt). The connection has ended.
  RelayStep on_close_frame(std::optional<std::uint16_t> close_code, Clock::time_point now);
  // The connection ended otherwise: end of stream (no detail), or an error (its text).
  RelayStep on_link_ended(std::optional<std::string> error, Clock::time_point now);
  // An answer of OBS for the service, as its query response text.
  RelayStep on_response(const std::string& correlation_id, std::string text);
  // The time of wake_at() has come; backlog as for on_text (0 without a link).
  RelayStep on_timer(Clock::time_point now, std::size_t backlog);
  // The client starts again after an internal error: what was in hand is gone.
  RelayStep on_restart(Clock::time_point now);

  // When on_timer is due next, if at all.
  std::optional<Clock::time_point> wake_at() const { return wake_at_; }

  State state() const { return state_; }
  bool asleep() const { return asleep_; }
  const RelayTarget& target() const { return target_; }
  bool refused() const { return refused_; }
  std::chrono::milliseconds backoff() const { return backoff_; }
  std::size_t held() const { return held_.size(); }
  const std::optional<std::string>& last_obs_status() const { return last_obs_status_; }
  const RelayTiming& timing() const { return timing_; }

 private:
  struct Held {
    std::string correlation_id;
    std::string text;
  };

  void take_connect(const relay_cmd::Connect& connect);
  void dial(RelayStep& step, Clock::time_point now);
  void wait(RelayStep& step, Clock::time_point now);
  void become_idle(RelayStep& step, bool refused);
  void connection_ended(RelayStep& step, bool stop, bool refused, Clock::time_point now);
  void check_link(RelayStep& step, Clock::time_point now);
  void forget_link();
  void announce(RelayStep& step);
  void log(RelayStep& step, LogStream stream, std::string line) const;
  void send_response(RelayStep& step, const std::string& correlation_id, std::string text) const;

  RelayTiming timing_;
  RelayLimits limits_;
  RelayTarget target_;
  State state_ = State::idle;
  bool asleep_ = false;  // between Suspend and Resume: nothing is dialled
  bool refused_ = false;
  std::chrono::milliseconds backoff_;
  std::optional<std::string> last_obs_status_;
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
  std::optional<Clock::time_point> wake_at_;
  std::optional<nlohmann::json> announced_;

  // Liveness of the open link.
  Clock::time_point heard_at_{};
  std::optional<Clock::time_point> answer_by_;  // a ping is out: something must come by then
  std::size_t backlog_at_ping_ = 0;
};

}  // namespace sorvel::relay
