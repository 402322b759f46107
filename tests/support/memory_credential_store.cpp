/*
 * Keeps secrets by account in a map, beside a log of successful writes, an optional failure and a
 * hook, with one mutex guarding them all. While a failure is set, reads, writes and removals
 * return it and leave the entries alone. Writes and removals run the hook first and take the lock
 * afterwards.
 */
#include "support/memory_credential_store.hpp"

namespace sorvel::test {

CredentialRead MemoryCredentialStore::read(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (failure_) return CredentialRead::failed(*failure_);
  auto it = entries_.find(account);
  if (it == entries_.end()) return CredentialRead::missing();
  return CredentialRead::found(it->second);
}

std::optional<std::string> MemoryCredentialStore::write(std::string_view account,
                                                        std::string_view secret) {
  // hook() returns a copy and releases the mutex before the call. A hook that blocks therefore
  // doesn't hold up other threads, and it may call this store itself, which would deadlock under
  // the non-recursive lock. A failure set by the hook already applies to this write.
  if (auto h = hook()) h();
  std::lock_guard lock(mutex_);
  if (failure_) return failure_;
  entries_.insert_or_assign(std::string(account), std::string(secret));
  // Only successful writes are logged; set() bypasses the log and remove() leaves it alone.
  writes_.emplace_back(account, secret);
  return std::nullopt;
}

std::optional<std::string> MemoryCredentialStore::remove(std::string_view account) {
  if (auto h = hook()) h();
  std::lock_guard lock(mutex_);
  if (failure_) return failure_;
  // Removing an absent account counts as success.
  if (auto it = entries_.find(account); it != entries_.end()) entries_.erase(it);
  return std::nullopt;
}

void MemoryCredentialStore::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::map<std::string, std::string> MemoryCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void MemoryCredentialStore::set(std::string account, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(account), std::move(secret));
}

std::vector<std::string> MemoryCredentialStore::written(std::string_view account) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, value] : writes_) {
    if (name == account) out.push_back(value);
  }
  return out;
}

void MemoryCredentialStore::on_change(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::function<void()> MemoryCredentialStore::hook() const {
  std::lock_guard lock(mutex_);
  return hook_;
}

}  // namespace sorvel::test
