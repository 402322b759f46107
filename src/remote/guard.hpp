#pragma once
// The middleman between the two links: what the user allows the service (remote_rules), the
// pause switch, the hold while OBS switches, OBS's inputs and their kinds, and the list of the
// last relayed requests.
//
// RemoteControl sits between the two links on the link strand: the relay client hands it each
// request (as its ObsGate) and the OBS client hands it each answer and each of OBS's events (as
// its ResponseSink). Paused, refused and held requests are answered at once and never reach OBS.
//
// The kinds of OBS's inputs come from OBS itself: the guard asks GetInputList (and the current
// scene collection and profile) when the OBS link is identified and after each collection switch,
// and follows InputCreated, InputRemoved and InputNameChanged. These requests of its own are
// neither relayed nor listed in the activity.

#include "core/codes.hpp"
#include "core/events.hpp"
#include "core/items.hpp"
#include "remote/activity_log.hpp"
#include "remote/choices.hpp"
#include "remote/rules.hpp"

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

namespace sorvel::remote {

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
inline constexpr std::string_view kInputsLoadingComment =
    "The agent is reading OBS's sources; try again in a moment";

// obs-websocket: requests while OBS changes its scene collection or profile are undefined and
// can crash it. The hold starts when the guard forwards a request that switches (or OBS says it
// is changing) and ends a grace after OBS says it changed; one that never reports its end is let
// go after the bound.
inline constexpr std::chrono::seconds kSwitchBound{30};
inline constexpr std::chrono::milliseconds kSwitchGrace{1000};
// An input created or renamed this recently is not known for sure: a request on its way may have
// been meant for the one of that name before.
inline constexpr std::chrono::milliseconds kKindSettle{2000};
// The inputs the guard keeps; past this, an input is not known.
inline constexpr std::size_t kMaxKnownInputs = 4096;

struct RemoteControlOptions {
  std::function<std::chrono::system_clock::time_point()> now;         // default: the system clock
  std::function<std::chrono::steady_clock::time_point()> steady_now;  // default: steady clock
  std::chrono::steady_clock::duration switch_bound = kSwitchBound;
  std::chrono::steady_clock::duration switch_grace = kSwitchGrace;
  std::chrono::steady_clock::duration kind_settle = kKindSettle;
};

// OBS's inputs by name (and by UUID where OBS gives them), with their kinds, as the guard has
// seen them. Link strand only.
class KnownInputs final : public InputKinds {
 public:
  using Steady = std::chrono::steady_clock;
  KnownInputs(std::function<Steady::time_point()> now, Steady::duration settle)
      : now_(std::move(now)), settle_(settle) {}

  void forget();                            // nothing is known until the next load
  void load(const nlohmann::json& inputs);  // GetInputList's "inputs"
  void created(const nlohmann::json& event_data);
  void removed(const nlohmann::json& event_data);
  void renamed(const nlohmann::json& event_data);
  bool loaded() const { return loaded_; }
  std::size_t size() const { return by_name_.size(); }

  std::optional<std::string> kind_of(const nlohmann::json& request_data) const override;

 private:
  struct Input {
    std::string kind;
    std::string uuid;
    Steady::time_point since;  // when the guard learnt of this name
  };
  void add(const std::string& name, const nlohmann::json& kind, const nlohmann::json* uuid,
           Steady::time_point since);
  void erase(const std::string& name);

  std::function<Steady::time_point()> now_;
  Steady::duration settle_;
  bool loaded_ = false;
  std::unordered_map<std::string, Input> by_name_;
  std::unordered_map<std::string, std::string> name_by_uuid_;
};

class RemoteControl final : public ObsGate, public ResponseSink {
 public:
  using Clock = ActivityLog::Clock;
  using Now = std::function<Clock::time_point()>;
  using Options = RemoteControlOptions;
  static constexpr std::chrono::seconds kSwitchBound = remote::kSwitchBound;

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
  // {"paused","profile","protectCaptures","protectFiles","protectStreamKey"}, and "abilities"
  // with the custom profile.
  nlohmann::json state_json() const;

  // Link strand only: the activity, newest first. Asking re-arms the "activity" event.
  nlohmann::json take_activity();
  const ActivityLog& activity() const { return log_; }

  // ObsGate, link strand: from the relay client.
  void forward(obs_cmd::Request request) override;
  // ResponseSink, link strand: from the OBS client.
  void deliver(ObsResponse response) override;
  void unanswered(std::string correlation_id) override;
  void obs_event(std::string_view event_type, const nlohmann::json& event_data) override;
  void obs_identified() override;

  const KnownInputs& inputs() const { return inputs_; }

 private:
  struct Pending {
    std::optional<std::string> correlation_id;  // the service's, put back on the answer
    std::string request_type;
    Clock::time_point received;
    Verdict verdict;  // with the choices it was judged by: what its answer may show
    RemoteChoices choices;
  };
  enum class Switch { none, collection, profile, exit };
  // requested: forwarded, OBS has not said it is changing; changing: it said so; grace: it said
  // it changed, and the grace runs.
  enum class Phase { requested, changing, grace };
  enum class Own { input_list, collection_list, profile_list };
  struct OwnRequest {
    Own what;
    std::uint64_t generation;  // of the inputs it was asked for
  };

  void answer_now(std::optional<std::string> correlation_id, RequestStatus status,
                  std::string_view comment);
  void record(Clock::time_point received, std::string_view request_type, Outcome outcome,
              int code = 0, std::string_view ability = {}, std::string_view reason = {});
  std::optional<Pending> take_pending(const std::string& ticket);
  void emit_state();
  // The switch under way, once its bound or grace has not passed.
  Switch switching();
  void hold(Switch what, Phase phase);
  // Asks OBS for what the guard follows: its inputs, and with `names` its current collection
  // and profile.
  void ask_obs(bool names);
  void send_own(Own what, const char* request_type);
  bool take_own(const ObsResponse& response);
  // The switch a request starts once forwarded, none when it changes nothing.
  Switch switch_of(const obs_cmd::Request& request) const;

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
  Phase phase_ = Phase::requested;
  std::chrono::steady_clock::time_point switch_ends_{};
  std::optional<std::uint64_t> switch_ticket_;  // the switch request, until its answer
  bool switch_blocks_ = false;  // OBS answers it once the switch is done (or did not happen)
  KnownInputs inputs_;
  std::uint64_t inputs_generation_ = 0;              // each forget() starts a new one
  bool inputs_stale_ = false;                        // to be asked again once the hold ends
  bool inputs_asked_ = false;                        // GetInputList on its way
  std::optional<std::string> collection_, profile_;  // OBS's current ones, when known
  std::unordered_map<std::string, OwnRequest> own_;  // by the correlation id given to OBS
  std::uint64_t next_own_ = 0;
  // Requests on their way to OBS, by the ticket that stands in for their correlation id
  // there. Bounded by what the OBS client lets wait: each ends in deliver or unanswered.
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::uint64_t next_ticket_ = 0;
};

}  // namespace sorvel::remote
