#pragma once
// The shared, mutex-guarded settings record and its file. Secrets go to the credential store,
// everything else to settings.json, which is replaced atomically on every save.

#include "core/credential_store.hpp"
#include "core/settings.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel {

struct LoadedSettings {
  AgentSettings settings;
  // False when the credential store could not be read: the secrets may be missing.
  bool credentials_read = true;
  bool no_keyring = false;  // the read failed with kNoKeyring
};

// Reads settings.json at path and the secrets from the credential store. Never fails: a
// missing, unreadable or invalid file gives the defaults. apiKey is left empty. Blocks on the
// credential store.
LoadedSettings load_settings(const std::filesystem::path& path, CredentialStore& credentials);

// Writes "[Store] credential store unavailable: <error>" to standard error, once per process.
void report_credential_store_unavailable(const std::string& error);

// The texts of the commands whose write did not reach the disk or the credential store.
inline constexpr std::string_view kSettingsNotSaved = "The settings could not be saved: ";
inline constexpr std::string_view kSignInNotStored = "The sign-in could not be stored: ";

// A token pair, as the agent replaced it.
struct TokenPair {
  std::string access;
  std::string refresh;
  bool operator==(const TokenPair&) const = default;
};

// The record save_settings stores: the page's record with the current apiKey (the page can
// neither see nor change it). A page save that raced a rotation still carries the pair the
// rotation replaced; then the current pair stays. Any other pair, empty ones included (a
// sign-out), is taken as sent.
AgentSettings record_from_page(const AgentSettings& current, AgentSettings next,
                               const std::optional<TokenPair>& replaced);

// The record as it was when a save was asked for, numbered in the order of asking.
struct PendingSave {
  AgentSettings record;
  std::uint64_t sequence = 0;
};

class SettingsStore {
 public:
  SettingsStore(std::filesystem::path path, std::shared_ptr<CredentialStore> credentials,
                LoadedSettings loaded);

  // load_settings and wrap the result.
  static std::shared_ptr<SettingsStore> open(std::filesystem::path path,
                                             std::shared_ptr<CredentialStore> credentials);

  // The record under the store's lock. Hold it only to copy and replace fields; never across a
  // wait for the network or a write.
  class Locked {
   public:
    AgentSettings& operator*() { return store_->settings_; }
    AgentSettings* operator->() { return &store_->settings_; }

   private:
    friend class SettingsStore;
    explicit Locked(SettingsStore* store) : lock_(store->mutex_), store_(store) {}
    std::unique_lock<std::mutex> lock_;
    SettingsStore* store_;
  };

  Locked lock() { return Locked(this); }
  AgentSettings snapshot() const;
  const std::filesystem::path& path() const { return path_; }

  // Changes the record under the lock and returns it to be written once the lock is released.
  [[nodiscard]] PendingSave update(const std::function<void(AgentSettings&)>& change);

  // Sets the tokens the agent obtained itself (a refresh, or clearing a refused pair) and
  // remembers the pair they replace, for record_from_page. Only while the stored refresh token
  // is still the one the agent used: nullopt when a sign-in came in between, which wins.
  [[nodiscard]] std::optional<PendingSave> replace_tokens(std::string_view used_refresh,
                                                          TokenPair tokens);

  // save_settings: the page's record through record_from_page.
  [[nodiscard]] PendingSave update_from_page(AgentSettings next);

  // Writes a record taken by update: secrets to the credential store, the rest to the file.
  // Blocks, so it belongs on the ordered worker, never on a thread that serves the links, and
  // never under the lock. A record older than the last one written is skipped: saves that
  // finish out of order never put an earlier record back; a skipped save reports what became
  // of the later one that carried its changes. Returns why the record is not wholly stored
  // (nullopt when it is); memory keeps the record either way.
  std::optional<std::string> write(const PendingSave& save);

  // update, then write on the calling thread once the lock is released: for callers that
  // already run on the ordered worker.
  std::optional<std::string> save(const std::function<void(AgentSettings&)>& change) {
    return write(update(change));
  }

  // Whether the computer has no credential store (kNoKeyring), as the last call to it said:
  // secrets then live in memory only, for this run.
  bool no_keyring() const { return no_keyring_.load(); }

 private:
  mutable std::mutex mutex_;  // the record and the numbering
  const std::filesystem::path path_;
  const std::shared_ptr<CredentialStore> credentials_;
  AgentSettings settings_;
  std::uint64_t saves_asked_ = 0;
  std::optional<TokenPair> replaced_tokens_;

  std::mutex write_mutex_;  // one write at a time; guards what follows
  std::uint64_t saves_written_ = 0;
  std::optional<std::string> last_failure_;  // of the write of saves_written_
  // Per secret, set while its entry in the store is unknown because the store could not be
  // read at load: the value memory held then. Such an entry is never removed (memory may just
  // not know it) until the secret is changed, which shows what the user wants.
  std::array<std::optional<std::string>, kSecretKeys.size()> unverified_;
  std::atomic<bool> no_keyring_{false};
};

}  // namespace sorvel
