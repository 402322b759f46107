/*
 * Tracks requests by number from sending to settlement. add() hands out consecutive numbers and
 * puts the request into open_, protected when both links are up. answer() and refuse() first pass
 * check_settled(), then erase the entry from open_ and mark it in settled_; finish() settles
 * whatever is left. open_protected_ has to equal the number of protected entries in open_, so each
 * path that unprotects or removes one lowers it.
 */
#include "soak/ledger.hpp"

#include <charconv>

namespace sorvel::soak {

namespace {
constexpr std::string_view kPrefix = "soak-";
}

std::optional<std::uint64_t> Ledger::number_of(std::string_view id) {
  if (!id.starts_with(kPrefix)) return std::nullopt;
  id.remove_prefix(kPrefix.size());
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // The whole rest has to be digits: "soak-12" gives 12, while "soak-12a" and "soak-" give
  // nullopt.
  if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return std::nullopt;
  return n;
}

std::string Ledger::add(bool links_up, std::string expected_data) {
  const std::uint64_t n = next_++;
  // settled_ grows in step with next_, so settled_[n] is valid for any n below next_.
  settled_.push_back(false);
  open_.emplace(n, Entry{std::move(expected_data), links_up, false});
  if (links_up) ++open_protected_;
  ++counts_.sent;
  return std::string(kPrefix) + std::to_string(n);
}

void Ledger::fault() {
  for (auto& [n, entry] : open_) {
    if (entry.protected_) --open_protected_;
    entry.protected_ = false;
    entry.faulted = true;
  }
}

std::optional<Ledger::Outcome> Ledger::check_settled(const std::string& id, std::uint64_t& n) {
  auto number = number_of(id);
  if (!number || *number >= next_ || finished_) {
    ++counts_.unknown;
    return Outcome::unknown;
  }
  n = *number;
  if (settled_[n]) {
    ++counts_.duplicated;
    return Outcome::duplicate;
  }
  return std::nullopt;
}

Ledger::Outcome Ledger::answer(const std::string& id, const std::string& data) {
  std::uint64_t n = 0;
  if (auto settled = check_settled(id, n)) return *settled;
  // check_settled() returned nullopt, so n was issued and is not settled yet: it must be in open_,
  // and find() cannot miss.
  auto it = open_.find(n);
  const bool crossed = it->second.expected != data;
  if (crossed) {
    ++counts_.crossed;  // its own answer can no longer be told apart: settled as crossed
  } else {
    ++counts_.answered;
    if (it->second.faulted) ++counts_.answered_after_fault;
  }
  if (it->second.protected_) --open_protected_;
  open_.erase(it);
  settled_[n] = true;
  return crossed ? Outcome::crossed : Outcome::ok;
}

Ledger::Outcome Ledger::refuse(const std::string& id) {
  std::uint64_t n = 0;
  if (auto settled = check_settled(id, n)) return *settled;
  auto it = open_.find(n);
  if (it->second.protected_) {
    ++counts_.lost_while_up;
    --open_protected_;
  } else {
    ++counts_.refused_link_down;
  }
  open_.erase(it);
  settled_[n] = true;
  return Outcome::refused;
}

LedgerCounts Ledger::finish() {
  for (auto& [n, entry] : open_) {
    if (entry.protected_) {
      ++counts_.lost_while_up;
    } else {
      ++counts_.unanswered_link_down;
    }
    settled_[n] = true;
  }
  open_.clear();
  open_protected_ = 0;
  finished_ = true;
  return counts_;
}

}  // namespace sorvel::soak
