#pragma once
// The middleman between the two links: what the user allows the service (remote_rules), the
// pause switch, the hold while OBS switches, and the list of the last relayed requests.
//
// RemoteControl sits between the two links on the link strand: the relay client hands it each
// request (as its ObsGate) and the OBS client hands it each answer and each of OBS's events (as
// its ResponseSink). Paused, refused and held requests are answered at once and never reach OBS.

#include "core/activity_log.hpp"
#include "core/codes.hpp"
#include "core/events.hpp"
#include "core/items.hpp"
#include "core/remote_choices.hpp"
#include "relay_client/remote_rules.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sorvel {

// The requestStatus code of a request the agent refuses on the user's behalf (paused or
// outside what is allowed): obs-websocket's CannotAct. The comment says why.
inline constexpr int kRefusedCode = code(RequestStatus::refused);
inline constexpr std::string_view kPausedComment = "Remote control is paused on this computer";
// The code of a request held back while OBS switches: the overloaded answer, to be tried again.
inline constexpr int kSwitchingCode = code(RequestStatus::not_ready);
inline constexpr std::string_view kCollectionSwitchComment =
    "OBS is switching its scene collection; try again in a moment";
inline constexpr std::string_view kProfileSwitchComment =
    "OBS is switching its profile; try again in a moment";
inline constexpr std::string_view kExitComment = "OBS is shutting down; try again in a moment";

// obs-websocket: requests while OBS changes its scene collection or profile are undefined and
// can crash it. A switch that never reports its end is let go after this.
inline constexpr std::chrono::seconds kSwitchBound{30};

struct RemoteControlOptions {
  std::function<std::chrono::system_clock::time_point()> now;         // default: the system clock
  std::function<std::chrono::steady_clock::time_point()> steady_now;  // default: steady clock
  std::chrono::steady_clock::duration switch_bound = kSwitchBound;
};

class RemoteControl final : public ObsGate, public ResponseSink {
 public:
  using Clock = ActivityLog::Clock;
  using Now = std::function<Clock::time_point()>;
  using Options = RemoteControlOptions;
  static constexpr std::chrono::seconds kSwitchBound = sorvel::kSwitchBound;

  // relay_side: the relay client registers itself there as `relay`; this gate is its `obs`.
  // obs_side: the OBS client registers itself there as `obs`; this gate is its `relay`.
  RemoteControl(std::shared_ptr<LinkJunction> relay_side, std::shared_ptr<LinkJunction> obs_side,
                std::shared_ptr<EventEmitter> events, RemoteChoices choices, Options options = {});
  ~RemoteControl() override;

  // Any thread. Changing them emits "remote-control" with the state after the change.
  bool paused() const { return paused_.load(std::memory_order_relaxed); }
  RemoteChoices choices() const;
  void set_paused(bool paused) { update(paused, std::nullopt); }
  void set_choices(RemoteChoices choices) { update(std::nullopt, choices); }
  // Both at once: one "remote-control" event when anything changed.
  void update(std::optional<bool> paused, std::optional<RemoteChoices> choices);
  // {"paused","profile","protectCaptures","protectFiles","protectStreamKey"}
  nlohmann::json state_json() const;

  // Link strand only: the activity, newest first. Asking re-arms the "activity" event.
  nlohmann::json take_activity();
  const ActivityLog& activity() const { return log_; }

  // ObsGate, link strand: from the relay client.
  void forward(obs_cmd::Request request) override;
  // ResponseSink, link strand: from the OBS client.
  void deliver(ObsResponse response) override;
  void unanswered(std::string correlation_id) override;
  void obs_event(std::string_view event_type) override;
  void obs_identified() override;

 private:
  struct Pending {
    std::optional<std::string> correlation_id;  // the service's, put back on the answer
    std::string request_type;
    Clock::time_point received;
  };
  enum class Switch { none, collection, profile, exit };

  void answer_now(std::optional<std::string> correlation_id, int code, std::string_view comment);
  void record(Clock::time_point received, std::string_view request_type, Outcome outcome,
              int code = 0, std::string_view ability = {});
  std::optional<Pending> take_pending(const std::string& ticket);
  void emit_state();
  // The switch under way, once its bound has not passed.
  Switch switching();

  std::shared_ptr<LinkJunction> relay_side_;
  std::shared_ptr<LinkJunction> obs_side_;
  std::shared_ptr<EventEmitter> events_;
  Options options_;
  std::atomic<bool> paused_{false};
  // The choices packed in one word, so a request never sees half of a change.
  std::atomic<std::uint32_t> choices_;

  // Link strand only.
  ActivityLog log_;
  bool activity_armed_ = true;  // the next record emits "activity"
  Switch switch_ = Switch::none;
  std::chrono::steady_clock::time_point switch_ends_{};
  // Requests on their way to OBS, by the ticket that stands in for their correlation id
  // there. Bounded by what the OBS client lets wait: each ends in deliver or unanswered.
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::uint64_t next_ticket_ = 0;
};

}  // namespace sorvel
