#pragma once
// A credential store in memory: it can be switched to fail every call, like a locked keyring,
// and a test can watch (or hold) each write and removal as it happens.

#include "core/credential_store.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::test {

class MemoryCredentialStore final : public CredentialStore {
 public:
  CredentialRead read(std::string_view account) override;
  std::optional<std::string> write(std::string_view account, std::string_view secret) override;
  std::optional<std::string> remove(std::string_view account) override;

  void fail_with(std::optional<std::string> error);  // nullopt: work again
  std::map<std::string, std::string> entries() const;
  void set(std::string account, std::string secret);
  // Every value written to the account, in the order the writes happened.
  std::vector<std::string> written(std::string_view account) const;

  // Called at the start of every write and removal, on the caller's thread, before the entry
  // changes; it may block, as a keyring prompt would.
  void on_change(std::function<void()> hook);

 private:
  std::function<void()> hook() const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> failure_;
  std::function<void()> hook_;
  std::vector<std::pair<std::string, std::string>> writes_;
};

}  // namespace sorvel::test
