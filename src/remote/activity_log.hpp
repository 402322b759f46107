#pragma once
// The last requests the service relayed and their outcomes, for the page's activity list: time,
// request type, outcome, the requestStatus code of a failure, and the ability a refusal named
// with its reason in the page's words ("\"Protect the stream key\" is on"). Never the request's
// or the answer's data.

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvel::remote {

// blocked: refused by the profile or a protection; switching: held back while OBS changes its
// scene collection or profile, or quits.
enum class Outcome { answered, failed, blocked, paused, obs_down, switching };
inline constexpr std::size_t kOutcomeCount = 6;
std::string_view outcome_name(Outcome outcome);  // "answered", …, "obs-down", "switching"

class ActivityLog {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::size_t kCapacity = 200;
  static constexpr std::chrono::seconds kRecentWindow{300};

  struct Entry {
    Clock::time_point time;
    std::string request_type;
    Outcome outcome = Outcome::answered;
    int code = 0;              // failed: the requestStatus code
    std::string_view ability;  // blocked: the ability's name (static text)
    std::string reason;        // blocked: what refused, as the page names it
  };

  // `received` is when the request came; the counts and the recent figure go by it.
  void record(Clock::time_point received, std::string_view request_type, Outcome outcome,
              int code = 0, std::string_view ability = {}, std::string_view reason = {});

  std::size_t size() const { return size_; }
  std::uint64_t count(Outcome outcome) const { return counts_[static_cast<std::size_t>(outcome)]; }
  std::uint64_t total() const;
  // Requests received in the kRecentWindow before now (all of them, not only those listed).
  std::uint64_t recent(Clock::time_point now) const;

  // {"counts":{…},"entries":[newest first],"lastFiveMinutes":n,"total":n}; a blocked entry
  // has "ability" and "reason", a failed one "code".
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

}  // namespace sorvel::remote
