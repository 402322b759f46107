#pragma once
// The operating system's per-user credential store, one entry per secret, named by the
// field's JSON key (the account) under the application identifier (the service).
// Implementations may block (D-Bus, RPC, a keyring prompt): never call them on the GUI thread
// or on the runtime that serves the links; the ordered worker is their place.

#include <optional>
#include <string>
#include <string_view>

namespace sorvel {

// The error text of every call when the computer has no credential store to ask (on Linux: no
// Secret Service on the session bus, or no session bus). The store's own text goes to the log.
inline constexpr std::string_view kNoKeyring = "this computer has no keyring";

struct CredentialRead {
  enum class Status { found, missing, error };
  Status status = Status::missing;
  std::string value;  // when found
  std::string error;  // when error: the store's text, never a secret

  static CredentialRead found(std::string v) { return {Status::found, std::move(v), {}}; }
  static CredentialRead missing() { return {}; }
  static CredentialRead failed(std::string e) { return {Status::error, {}, std::move(e)}; }
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialRead read(std::string_view account) = 0;
  // Creates or replaces the entry. Returns the error text on failure.
  virtual std::optional<std::string> write(std::string_view account, std::string_view secret) = 0;
  // Removes the entry; a missing entry is no error. Returns the error text on failure.
  virtual std::optional<std::string> remove(std::string_view account) = 0;
};

}  // namespace sorvel
