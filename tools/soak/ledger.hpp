#pragma once
// The soak's book of requests. Every request is entered when it is sent and settled by its
// answer; a fault marks the requests then open as ones that may stay unanswered. What is still
// open at the end was lost: allowed when a link was down or broke while it was open, a failure
// when both links stayed up the whole time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sorvel::soak {

struct LedgerCounts {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;              // once, with its own id and its own data
  std::uint64_t answered_after_fault = 0;  // of those, answered although a fault hit it
  std::uint64_t refused_link_down = 0;     // refused by the gateway or OBS while a link was down
  std::uint64_t unanswered_link_down = 0;  // never answered; a link was down or a fault hit it
  std::uint64_t lost_while_up = 0;         // no fault could excuse it: a failure
  std::uint64_t duplicated = 0;            // a second answer to the same id: a failure
  std::uint64_t crossed = 0;               // an answer carrying another request's data: a failure
  std::uint64_t unknown = 0;               // an answer to an id never sent: a failure
};

class Ledger {
 public:
  // Enters a request. `links_up`: both links were known to be up when it was sent, so it must
  // be answered unless a fault comes before its answer. Returns its id ("soak-<n>").
  std::string add(bool links_up, std::string expected_data);
  static std::optional<std::uint64_t> number_of(std::string_view id);

  // A fault was injected: every open request may now go unanswered.
  void fault();

  enum class Outcome { ok, duplicate, crossed, unknown, refused };
  Outcome answer(const std::string& id, const std::string& data);
  // A refusal instead of an answer (no agent, no answer in time): settles the request as
  // unanswered, which is a loss when it had to be answered.
  Outcome refuse(const std::string& id);

  // Open requests that must still be answered.
  std::uint64_t open_protected() const { return open_protected_; }
  std::uint64_t open() const { return open_.size(); }

  // Settles everything still open and returns the totals. Answers after this count as unknown.
  LedgerCounts finish();
  const LedgerCounts& counts() const { return counts_; }

 private:
  // For an answer's id: the outcome when it is not an open request, else nullopt and its number.
  std::optional<Outcome> check_settled(const std::string& id, std::uint64_t& n);

  struct Entry {
    std::string expected;
    bool protected_ = false;  // must be answered
    bool faulted = false;     // a fault came while it was open
  };
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, Entry> open_;
  std::vector<bool> settled_;  // by number: answered, or given up at the end
  bool finished_ = false;
  std::uint64_t open_protected_ = 0;
  LedgerCounts counts_;
};

}  // namespace sorvel::soak
