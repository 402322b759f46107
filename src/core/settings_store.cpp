/*
 * Keeps the settings record in memory and moves it between there, its file and the credential
 * store. A change takes two steps: update, replace_tokens or update_from_page edits the record
 * under mutex_ and returns a numbered copy, then write stores that copy under write_mutex_ alone.
 * Slow disk or credential calls therefore do not hold up readers of the record. The number lets
 * write drop a copy that a newer one has overtaken.
 */
#include "core/settings_store.hpp"

#include "core/log.hpp"
#include "core/platform.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

namespace sorvel {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// A file the strict reader refuses would be replaced by the defaults at the next save; a copy
// keeps what the user wrote. The reader's reason is left out of the line: it may quote the
// file, and an older file holds secrets in clear text.
void keep_refused_file(const std::filesystem::path& path) {
  auto kept = path;
  kept += ".bad";
  std::error_code ec;
  // Removed first: MinGW's copy_file refuses to overwrite ("File exists") whatever the option.
  std::filesystem::remove(kept, ec);
  // Overwrites ec, so a failed removal does not count by itself and the copy alone decides which
  // message is logged.
  std::filesystem::copy_file(path, kept, ec);
  if (ec) {
    log::error("[Store] " + path.string() +
               " could not be read; the defaults are used, and keeping it as " + kept.string() +
               " failed: " + ec.message());
  } else {
    log::error("[Store] " + path.string() + " could not be read; it is kept as " + kept.string() +
               " and the defaults are used");
  }
}

}  // namespace

void report_credential_store_unavailable(const std::string& error) {
  static std::once_flag once;
  std::call_once(once, [&] { log::error("[Store] credential store unavailable: " + error); });
}

LoadedSettings load_settings(const std::filesystem::path& path, CredentialStore& credentials) {
  LoadedSettings out;
  if (auto text = read_file(path)) {
    if (auto parsed = parse_settings_text(*text)) {
      out.settings = std::move(parsed).value();
    } else {
      keep_refused_file(path);
    }
  }
  out.settings.apiKey.clear();
  // An entry that is found replaces the value parsed from the file; one that is neither found nor
  // an error leaves that value standing.
  for (auto key : kSecretKeys) {
    auto entry = credentials.read(key);
    if (entry.status == CredentialRead::Status::found) {
      secret_field(out.settings, key) = std::move(entry.value);
    } else if (entry.status == CredentialRead::Status::error) {
      // Counts as holding no entries; the rest would most likely fail (or time out) the same way.
      report_credential_store_unavailable(entry.error);
      // One failed read marks the whole load, so the constructor treats even the secrets read
      // before it as unverified.
      out.credentials_read = false;
      out.no_keyring = entry.error == kNoKeyring;
      break;
    }
  }
  return out;
}

SettingsStore::SettingsStore(std::filesystem::path path,
                             std::shared_ptr<CredentialStore> credentials, LoadedSettings loaded)
    : path_(std::move(path)),
      credentials_(std::move(credentials)),
      settings_(std::move(loaded.settings)),
      no_keyring_(loaded.no_keyring) {
  if (!loaded.credentials_read) {
    for (std::size_t i = 0; i < kSecretKeys.size(); ++i) {
      unverified_[i] = secret_field(settings_, kSecretKeys[i]);
    }
  }
}

std::shared_ptr<SettingsStore> SettingsStore::open(std::filesystem::path path,
                                                   std::shared_ptr<CredentialStore> credentials) {
  // Loaded in its own statement, because the next one moves from both path and credentials.
  auto loaded = load_settings(path, *credentials);
  return std::make_shared<SettingsStore>(std::move(path), std::move(credentials),
                                         std::move(loaded));
}

AgentSettings SettingsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

AgentSettings record_from_page(const AgentSettings& current, AgentSettings next,
                               const std::optional<TokenPair>& replaced) {
  next.apiKey = current.apiKey;
  // Both tokens must match. With A1/R1 replaced by A2/R2, a page sending A1/R1 gets A2/R2, while
  // A1/R9 is stored as sent.
  if (replaced && TokenPair{next.accessToken, next.refreshToken} == *replaced &&
      !(next.accessToken.empty() && next.refreshToken.empty())) {
    next.accessToken = current.accessToken;
    next.refreshToken = current.refreshToken;
  }
  return next;
}

PendingSave SettingsStore::update(const std::function<void(AgentSettings&)>& change) {
  std::lock_guard lock(mutex_);
  // Runs with mutex_ held, which is not recursive: change must not call snapshot, lock or update
  // on this store.
  change(settings_);
  return PendingSave{settings_, ++saves_asked_};
}

std::optional<PendingSave> SettingsStore::replace_tokens(std::string_view used_refresh,
                                                         TokenPair tokens) {
  std::lock_guard lock(mutex_);
  if (settings_.refreshToken != used_refresh) return std::nullopt;
  TokenPair old{std::exchange(settings_.accessToken, std::move(tokens.access)),
                std::exchange(settings_.refreshToken, std::move(tokens.refresh))};
  // Only the latest non-empty pair is remembered. Clearing A1/R1 remembers it, and a later sign-in
  // through replace_tokens, which replaces an empty pair, leaves it remembered.
  if (!(old.access.empty() && old.refresh.empty())) replaced_tokens_ = std::move(old);
  return PendingSave{settings_, ++saves_asked_};
}

PendingSave SettingsStore::update_from_page(AgentSettings next) {
  std::lock_guard lock(mutex_);
  settings_ = record_from_page(settings_, std::move(next), replaced_tokens_);
  return PendingSave{settings_, ++saves_asked_};
}

std::optional<std::string> SettingsStore::write(const PendingSave& save) {
  std::lock_guard lock(write_mutex_);
  if (save.sequence <= saves_written_) return last_failure_;  // a later record is on disk already
  // Set before the outcome is known, so passing the same save again returns its failure without a
  // retry; another attempt needs a new number from update.
  saves_written_ = save.sequence;
  last_failure_.reset();
  const AgentSettings& record = save.record;

  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);

  for (std::size_t i = 0; i < kSecretKeys.size(); ++i) {
    const auto key = kSecretKeys[i];
    const std::string& value = secret_field(record, key);
    auto& unverified = unverified_[i];
    // If the load failed with "" in memory, saving "" leaves the entry alone. Saving "k" ends that
    // protection even when its write fails, so a later "" removes the entry.
    if (unverified && value != *unverified) unverified.reset();
    std::optional<std::string> error;
    if (!value.empty()) {
      error = credentials_->write(key, value);
      if (!error) unverified.reset();  // the store now holds exactly what memory holds
    } else if (!unverified) {
      error = credentials_->remove(key);
    }
    // True exactly when the store was called above; a skipped removal says nothing about the
    // keyring and leaves the flag alone.
    if (!value.empty() || !unverified) no_keyring_ = error && *error == kNoKeyring;
    if (error) {
      report_credential_store_unavailable(*error);
      // The first failure is the one returned, though the loop still tries the remaining secrets.
      if (!last_failure_) last_failure_ = "credential store: " + *error;
    }
  }

  // The file is written even when a secret was not: the rest of the record still counts.
  if (auto error = platform::atomic_replace(path_, settings_file_text(record))) {
    if (!last_failure_) last_failure_ = path_.string() + ": " + *error;
  }
  return last_failure_;
}

}  // namespace sorvel
