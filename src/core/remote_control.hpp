#pragma once
// What the user sees of, and allows to, the service's remote control: a pause switch, two
// protections that block requests touching the stream key or the disk, and the list of the
// last relayed requests with their outcomes.
//
// RemoteControl sits between the two links: the relay client hands it each request (as its
// ObsGate) and the OBS client hands it each answer (as its ResponseSink). Paused or blocked
// requests are answered at once and never reach OBS. The check on every request is a look-up
// of its request type, and only while a protection is on; the data of a few request types is
// read, and only while the protection that names them is on.

#include "core/events.hpp"
#include "core/items.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sorvel {

// The requestStatus code of a request the agent refuses on the user's behalf (paused or
// blocked): obs-websocket's CannotAct. The comment says why.
inline constexpr int kRefusedCode = 703;
inline constexpr std::string_view kPausedComment = "Remote control is paused on this computer";
inline constexpr std::string_view kStreamKeyComment =
    "Blocked on this computer: \"Protect the stream key\" is on";
inline constexpr std::string_view kFilesComment =
    "Blocked on this computer: \"Protect files on this computer\" is on";

// The choices kept in remote-control.json. Pausing is never kept.
struct RemoteChoices {
  bool protect_stream_key = false;
  bool protect_files = false;
  bool operator==(const RemoteChoices&) const = default;
};

enum class Protection { none, stream_key, files };

// Which protection blocks a request of this type with this data (null: none came). Reads
// the data only of the request types whose data decides, and only when their protection is on.
Protection blocking_protection(std::string_view request_type, const nlohmann::json* request_data,
                               RemoteChoices on);

// True for an absolute path ("/…", "X:\…" or "X:/…", "\\…") or a "file:" URL.
bool names_local_file(std::string_view text);

// True when any string inside value, at any depth, names_local_file. Object keys are not read.
bool holds_local_file(const nlohmann::json& value);

// remote-control.json: the two protections, pretty-printed, keys in ascending order.
std::string remote_choices_text(RemoteChoices choices);
// nullopt when the text is not exactly such an object of two booleans (other keys ignored).
std::optional<RemoteChoices> read_remote_choices(std::string_view text);

// The outcome of one relayed request.
enum class Outcome { answered, failed, blocked, paused, obs_down };
inline constexpr std::size_t kOutcomeCount = 5;
std::string_view outcome_name(Outcome outcome);  // "answered", …, "obs-down"

// The last requests and their outcomes: time, request type, outcome (and the requestStatus
// code of a failure). Never the request's or the answer's data.
class ActivityLog {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::size_t kCapacity = 200;
  static constexpr std::chrono::seconds kRecentWindow{300};

  struct Entry {
    Clock::time_point time;
    std::string request_type;
    Outcome outcome = Outcome::answered;
    int code = 0;  // failed: the requestStatus code
  };

  // `received` is when the request came; the counts and the recent figure go by it.
  void record(Clock::time_point received, std::string_view request_type, Outcome outcome,
              int code = 0);

  std::size_t size() const { return size_; }
  std::uint64_t count(Outcome outcome) const { return counts_[static_cast<std::size_t>(outcome)]; }
  std::uint64_t total() const;
  // Requests received in the kRecentWindow before now (all of them, not only those listed).
  std::uint64_t recent(Clock::time_point now) const;

  // {"counts":{…},"entries":[newest first],"lastFiveMinutes":n,"total":n}
  nlohmann::json to_json(Clock::time_point now) const;

 private:
  std::array<Entry, kCapacity> ring_;
  std::size_t next_ = 0;  // where the next entry goes
  std::size_t size_ = 0;
  std::array<std::uint64_t, kOutcomeCount> counts_{};
  // One counter per second of the recent window, each tagged with its second.
  struct Second {
    std::int64_t second = -1;
    std::uint64_t count = 0;
  };
  std::array<Second, kRecentWindow.count()> seconds_{};
};

class RemoteControl final : public ObsGate, public ResponseSink {
 public:
  using Clock = ActivityLog::Clock;
  using Now = std::function<Clock::time_point()>;

  // relay_side: the relay client registers itself there as `relay`; this gate is its `obs`.
  // obs_side: the OBS client registers itself there as `obs`; this gate is its `relay`.
  RemoteControl(std::shared_ptr<LinkJunction> relay_side, std::shared_ptr<LinkJunction> obs_side,
                std::shared_ptr<EventEmitter> events, RemoteChoices choices, Now now = {});
  ~RemoteControl() override;

  // Any thread. Changing them emits "remote-control" with the state after the change.
  bool paused() const { return paused_.load(std::memory_order_relaxed); }
  RemoteChoices choices() const;
  void set_paused(bool paused) { update(paused, std::nullopt); }
  void set_choices(RemoteChoices choices) { update(std::nullopt, choices); }
  // Both at once: one "remote-control" event when anything changed.
  void update(std::optional<bool> paused, std::optional<RemoteChoices> choices);
  // {"paused":…,"protectFiles":…,"protectStreamKey":…}
  nlohmann::json state_json() const;

  // Link strand only: the activity, newest first. Asking re-arms the "activity" event.
  nlohmann::json take_activity();
  const ActivityLog& activity() const { return log_; }

  // ObsGate, link strand: from the relay client.
  void forward(obs_cmd::Request request) override;
  // ResponseSink, link strand: from the OBS client.
  void deliver(ObsResponse response) override;
  void unanswered(std::string correlation_id) override;

 private:
  struct Pending {
    std::optional<std::string> correlation_id;  // the service's, put back on the answer
    std::string request_type;
    Clock::time_point received;
  };

  void refuse(std::optional<std::string> correlation_id, std::string_view comment);
  void record(Clock::time_point received, std::string_view request_type, Outcome outcome,
              int code = 0);
  std::optional<Pending> take_pending(const std::string& ticket);
  void emit_state();

  std::shared_ptr<LinkJunction> relay_side_;
  std::shared_ptr<LinkJunction> obs_side_;
  std::shared_ptr<EventEmitter> events_;
  Now now_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> protect_stream_key_;
  std::atomic<bool> protect_files_;

  // Link strand only.
  ActivityLog log_;
  bool activity_armed_ = true;  // the next record emits "activity"
  // Requests on their way to OBS, by the ticket that stands in for their correlation id
  // there. Bounded by what the OBS client lets wait: each ends in deliver or unanswered.
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::uint64_t next_ticket_ = 0;
};

// remote-control.json beside settings.json. A missing file gives the defaults (both off); an
// unusable one too, with a line on standard error.
RemoteChoices load_remote_choices(const std::filesystem::path& path);
// Replaces the file atomically; the error text on failure.
std::optional<std::string> save_remote_choices(const std::filesystem::path& path,
                                               RemoteChoices choices);

}  // namespace sorvel
