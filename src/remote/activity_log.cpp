/*
 * Three records of the same requests, all fed by record: a ring of the latest entries, a running
 * count for each outcome, and one counter per second of the recent window. to_json puts them
 * together as of the time it is given. The ring drops old entries while the counts keep growing,
 * so the total can exceed the number of entries listed.
 */
#include "remote/activity_log.hpp"

namespace sorvel::remote {

using nlohmann::json;

namespace {

std::int64_t seconds_of(ActivityLog::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The names are also the keys of "counts" in to_json, which casts 0 to kOutcomeCount - 1 to
// Outcome. They must stay distinct, or two counts would share a key.
std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::answered:
      return "answered";
    case Outcome::failed:
      return "failed";
    case Outcome::blocked:
      return "blocked";
    case Outcome::paused:
      return "paused";
    case Outcome::obs_down:
      return "obs-down";
    case Outcome::switching:
      return "switching";
  }
  return "answered";
}

void ActivityLog::record(Clock::time_point received, std::string_view request_type, Outcome outcome,
                         int code, std::string_view ability, std::string_view reason) {
  Entry& entry = ring_[next_];
  entry.time = received;
  entry.request_type.assign(request_type);  // reuses the slot's buffer
  entry.outcome = outcome;
  entry.code = outcome == Outcome::failed ? code : 0;
  // Kept as a view, so the text behind it must outlive the entry.
  entry.ability = outcome == Outcome::blocked ? ability : std::string_view();
  entry.reason.assign(outcome == Outcome::blocked ? reason : std::string_view());
  next_ = (next_ + 1) % kCapacity;
  if (size_ < kCapacity) ++size_;
  ++counts_[static_cast<std::size_t>(outcome)];

  const std::int64_t second = seconds_of(received);
  // The second modulo keeps the index from going negative for times before the epoch. Seconds 700
  // and 1000 share slot 100; the tag tells them apart, so counting 1000 first clears what 700
  // left.
  Second& slot = seconds_[static_cast<std::size_t>(
      ((second % kRecentWindow.count()) + kRecentWindow.count()) % kRecentWindow.count())];
  if (slot.second != second) slot = {second, 0};
  ++slot.count;
}

std::uint64_t ActivityLog::total() const {
  std::uint64_t sum = 0;
  for (auto c : counts_) sum += c;
  return sum;
}

std::uint64_t ActivityLog::recent(Clock::time_point now) const {
  const std::int64_t last = seconds_of(now);
  // With last = 1000 this is 701: 300 seconds, both ends included. Slots not reused lately carry
  // older tags and are passed over.
  const std::int64_t first = last - kRecentWindow.count() + 1;
  std::uint64_t sum = 0;
  for (const auto& slot : seconds_)
    if (slot.second >= first && slot.second <= last) sum += slot.count;
  return sum;
}

json ActivityLog::to_json(Clock::time_point now) const {
  json entries = json::array();
  for (std::size_t i = 0; i < size_; ++i) {
    // next_ is one past the newest entry. Adding kCapacity first keeps the unsigned sum from
    // wrapping: next_ = 0 and i = 0 give slot 199.
    const Entry& e = ring_[(next_ + kCapacity - 1 - i) % kCapacity];
    json item = {
        {"outcome", outcome_name(e.outcome)},
        {"requestType", e.request_type},
        {"time",
         std::chrono::duration_cast<std::chrono::milliseconds>(e.time.time_since_epoch()).count()}};
    if (e.outcome == Outcome::failed) item["code"] = e.code;
    if (e.outcome == Outcome::blocked && !e.ability.empty()) item["ability"] = e.ability;
    if (e.outcome == Outcome::blocked && !e.reason.empty()) item["reason"] = e.reason;
    entries.push_back(std::move(item));
  }
  json counts = json::object();
  for (std::size_t i = 0; i < kOutcomeCount; ++i)
    counts[std::string(outcome_name(static_cast<Outcome>(i)))] = counts_[i];
  return {{"counts", std::move(counts)},
          {"entries", std::move(entries)},
          {"lastFiveMinutes", recent(now)},
          {"total", total()}};
}

}  // namespace sorvel::remote
