// The Windows platform parts against the real system calls (run under Wine here): Credential
// Manager, Known Folders, the registry and atomic replacement.

#include "core/platform.hpp"
#include "core/platform/windows/win_text.hpp"
#include "core/settings.hpp"
#include "core/settings_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <windows.h>

#include <wincred.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using platform::win::to_utf8;
using platform::win::to_wide;

// A fresh JSON key per test, so runs never see each other's entries.
std::string unique_account(std::string_view what) {
  std::random_device random;
  return "test-" + std::string(what) + "-" + std::to_string(random()) + std::to_string(random());
}

std::wstring credential_name(const std::string& name) {
  return to_wide("com.sorvel.agent/" + name);
}

// The names of every generic credential of an account, as Windows lists them.
std::set<std::string> stored_names(const std::string& account) {
  const std::wstring filter = credential_name(account) + L"*";
  DWORD count = 0;
  PCREDENTIALW* creds = nullptr;
  std::set<std::string> names;
  if (!CredEnumerateW(filter.c_str(), 0, &count, &creds)) return names;
  for (DWORD i = 0; i < count; ++i) names.insert(to_utf8(creds[i]->TargetName));
  CredFree(creds);
  return names;
}

std::set<std::string> expected_names(const std::string& account, std::size_t parts) {
  const std::string base = "com.sorvel.agent/" + account;
  if (parts == 0) return {base};
  std::set<std::string> names;
  for (std::size_t i = 0; i < parts; ++i) names.insert(base + "#" + std::to_string(i));
  return names;
}

// A secret of n bytes with multi-byte UTF-8 inside, so a split in the middle of a character
// must still come back whole.
std::string secret_of(std::size_t n, char seed) {
  std::string s;
  const std::string pattern = std::string(1, seed) + "ü€😀-";
  while (s.size() < n) s += pattern;
  s.resize(n);
  return s;
}

struct CredentialCase {
  std::size_t bytes;
  std::size_t parts;  // 0: one credential without a suffix
};

class CredentialManagerRoundTrip : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(CredentialManagerRoundTrip, StoresReadsBackAndRemovesWithoutLeftovers) {
  auto store = platform::system_credential_store();
  const auto account = unique_account("round-trip");
  const auto secret = secret_of(GetParam().bytes, 'a');

  ASSERT_EQ(store->write(account, secret), std::nullopt);
  auto read = store->read(account);
  ASSERT_EQ(read.status, CredentialRead::Status::found) << read.error;
  EXPECT_EQ(read.value, secret);
  EXPECT_EQ(stored_names(account), expected_names(account, GetParam().parts));

  ASSERT_EQ(store->remove(account), std::nullopt);
  EXPECT_EQ(store->read(account).status, CredentialRead::Status::missing);
  EXPECT_THAT(stored_names(account), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, CredentialManagerRoundTrip,
                         ::testing::Values(CredentialCase{0, 0}, CredentialCase{1, 0},
                                           CredentialCase{2560, 0}, CredentialCase{2561, 2},
                                           CredentialCase{5120, 2}, CredentialCase{5121, 3},
                                           CredentialCase{12000, 5}));

TEST(CredentialManager, EachWriteLeavesOnlyTheEntriesOfTheNewSecret) {
  // Long → shorter long → short → long: stale parts and the stale single entry disappear.
  auto store = platform::system_credential_store();
  const auto account = unique_account("rewrite");
  const std::vector<CredentialCase> steps = {{9000, 4}, {5000, 2}, {100, 0}, {6000, 3}, {2560, 0}};
  char seed = 'a';
  for (const auto& step : steps) {
    const auto secret = secret_of(step.bytes, seed++);
    ASSERT_EQ(store->write(account, secret), std::nullopt);
    auto read = store->read(account);
    ASSERT_EQ(read.status, CredentialRead::Status::found) << read.error;
    EXPECT_EQ(read.value, secret) << step.bytes << " bytes";
    EXPECT_EQ(stored_names(account), expected_names(account, step.parts)) << step.bytes;
  }
  ASSERT_EQ(store->remove(account), std::nullopt);
  EXPECT_THAT(stored_names(account), ::testing::IsEmpty());
}

TEST(CredentialManager, MissingEntriesAreNoError) {
  auto store = platform::system_credential_store();
  const auto account = unique_account("missing");
  EXPECT_EQ(store->read(account).status, CredentialRead::Status::missing);
  EXPECT_EQ(store->remove(account), std::nullopt);
}

// Rewrites one stored part with a blob and comment of its own choosing, as a crash in the
// middle of a write (or another program) could leave it.
void overwrite_part(const std::string& account, int index, const std::string& blob,
                    const std::wstring& comment) {
  std::wstring name = credential_name(account + "#" + std::to_string(index));
  std::wstring user = to_wide(account);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = name.data();
  std::wstring comment_copy = comment;
  cred.Comment = comment_copy.data();
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  cred.UserName = user.data();
  ASSERT_TRUE(CredWriteW(&cred, 0));
}

std::wstring comment_of(const std::string& account, int index) {
  std::wstring name = credential_name(account + "#" + std::to_string(index));
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return {};
  std::wstring comment = cred->Comment ? cred->Comment : L"";
  CredFree(cred);
  return comment;
}

TEST(CredentialManager, PartsOfDifferentWritesAreAnErrorNeverAWrongSecret) {
  auto store = platform::system_credential_store();
  const auto account = unique_account("torn");
  const auto first = secret_of(7000, 'x');
  const auto second = secret_of(7000, 'y');

  // Part #1 of a second write beside parts #0 and #2 of the first one.
  ASSERT_EQ(store->write(account, second), std::nullopt);
  const std::wstring second_comment = comment_of(account, 1);
  ASSERT_FALSE(second_comment.empty());
  ASSERT_EQ(store->write(account, first), std::nullopt);
  overwrite_part(account, 1, second.substr(2560, 2560), second_comment);
  auto read = store->read(account);
  EXPECT_EQ(read.status, CredentialRead::Status::error);
  EXPECT_TRUE(read.value.empty());

  // A missing middle part.
  ASSERT_EQ(store->write(account, first), std::nullopt);
  std::wstring middle = credential_name(account + "#1");
  ASSERT_TRUE(CredDeleteW(middle.c_str(), CRED_TYPE_GENERIC, 0));
  EXPECT_EQ(store->read(account).status, CredentialRead::Status::error);

  // A part whose comment was changed by someone else.
  ASSERT_EQ(store->write(account, first), std::nullopt);
  overwrite_part(account, 0, first.substr(0, 2560), L"edited by hand");
  EXPECT_EQ(store->read(account).status, CredentialRead::Status::error);

  // The next write mends it all.
  ASSERT_EQ(store->write(account, first), std::nullopt);
  read = store->read(account);
  ASSERT_EQ(read.status, CredentialRead::Status::found) << read.error;
  EXPECT_EQ(read.value, first);
  ASSERT_EQ(store->remove(account), std::nullopt);
  EXPECT_THAT(stored_names(account), ::testing::IsEmpty());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether a folder holds anything beside the settings file and its lock file: a temporary file
// left behind.
bool has_temporary_files(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name != "settings.json" && name != "settings.json.lock") return true;
  }
  return false;
}

// A folder of its own under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("sorvel-test-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SettingsOnWindows, SaveAndLoadKeepSecretsInTheCredentialManagerOnly) {
  TempFolder folder;
  const auto path = folder.path() / "com.sorvel.agent" / "settings.json";
  auto credentials = platform::system_credential_store();
  // The agent's real entries, in the tests' own Wine prefix.
  for (auto key : kSecretKeys) ASSERT_EQ(credentials->remove(key), std::nullopt);

  AgentSettings settings;
  settings.obsHost = "127.0.0.1";
  settings.obsPort = 4456;
  settings.obsPassword = "obs pässword";
  settings.sorvelBackendUrl = "ws://localhost:8080";
  settings.accessToken = secret_of(4000, 't');  // a long token: split into parts
  settings.refreshToken = "refresh-token";
  settings.launchOnStartup = true;
  {
    auto store = SettingsStore::open(path, credentials);
    store->save([&](AgentSettings& s) { s = settings; });
  }

  const auto file = nlohmann::json::parse(read_file(path));
  EXPECT_EQ(file["obsHost"], "127.0.0.1");
  EXPECT_EQ(file["obsPort"], 4456);
  for (auto key : kSecretKeys) EXPECT_EQ(file[std::string(key)], "") << key;
  EXPECT_FALSE(has_temporary_files(path.parent_path()));

  auto loaded = load_settings(path, *credentials);
  EXPECT_TRUE(loaded.credentials_read);
  EXPECT_EQ(loaded.settings, settings);

  // Signing out on disk removes every entry, the parts of the long token included.
  {
    auto store = SettingsStore::open(path, credentials);
    store->save([](AgentSettings& s) {
      s.obsPassword.clear();
      s.accessToken.clear();
      s.refreshToken.clear();
    });
  }
  for (auto key : kSecretKeys) {
    EXPECT_THAT(stored_names(std::string(key)), ::testing::IsEmpty()) << key;
  }
  EXPECT_EQ(load_settings(path, *credentials).settings.accessToken, "");
}

TEST(AtomicReplace, ReplacesOrCreatesTheFileAndLeavesNoTemporaryFile) {
  TempFolder folder;
  const auto path = folder.path() / "settings.json";
  const std::vector<std::string> contents = {"first", "", std::string(100000, 'x'), "{\n}"};
  for (const auto& content : contents) {
    ASSERT_EQ(platform::atomic_replace(path, content), std::nullopt);
    EXPECT_EQ(read_file(path), content);
    EXPECT_FALSE(has_temporary_files(path.parent_path()));
  }
}

TEST(AtomicReplace, AFailureKeepsTheOldFileAndSaysWhyInUtf8) {
  TempFolder folder;
  const auto path = folder.path() / "settings.json";
  ASSERT_EQ(platform::atomic_replace(path, "old"), std::nullopt);

  // Another program holds the file open without sharing deletion: the swap cannot happen.
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto error = platform::atomic_replace(path, "new", std::chrono::milliseconds(0));
  CloseHandle(held);
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, ::testing::StartsWith("rename: "));
  EXPECT_NO_THROW((void)nlohmann::json(*error).dump());
  EXPECT_EQ(read_file(path), "old");
  EXPECT_FALSE(has_temporary_files(path.parent_path()));

  // A folder that does not exist.
  error = platform::atomic_replace(folder.path() / "missing" / "settings.json", "new");
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, ::testing::StartsWith("open lock: "));
}

// Another process writing the same file holds the lock: the write waits, then gives up without
// touching the file.
TEST(AtomicReplace, WaitsForTheLockOfAnotherWriter) {
  TempFolder folder;
  const auto path = folder.path() / "settings.json";
  ASSERT_EQ(platform::atomic_replace(path, "old"), std::nullopt);
  const std::wstring lock_name = path.native() + L".lock";
  HANDLE held = CreateFileW(lock_name.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  ASSERT_TRUE(LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at));
  EXPECT_EQ(platform::atomic_replace(path, "new", std::chrono::milliseconds(0)),
            std::string(platform::kReplaceLockBusy));
  EXPECT_EQ(read_file(path), "old");
  OVERLAPPED unlock_at{};
  UnlockFileEx(held, 0, 1, 0, &unlock_at);
  CloseHandle(held);
  EXPECT_EQ(platform::atomic_replace(path, "new", std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(read_file(path), "new");
}

// A process killed at any moment of a stream of saves leaves a whole file: the old record or
// the new one, never a torn or empty one.
TEST(AtomicReplace, KillingTheSavingProcessNeverLeavesAnUnreadableFile) {
  TempFolder folder;
  const auto path = folder.path() / "settings.json";
  std::mt19937 random(1234);
  for (int round = 0; round < 15; ++round) {
    fs::remove(path);
    std::wstring command =
        L"\"" + to_wide(SORVEL_SAVE_LOOP_PATH) + L"\" \"" + path.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &child))
        << platform::win::last_error("CreateProcessW");
    // Wait for the first complete file, then kill at a random moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    ASSERT_TRUE(fs::exists(path)) << "round " << round;
    auto read = parse_settings_text(read_file(path));
    ASSERT_TRUE(read.ok()) << "round " << round << ": " << read.error();
    const auto& s = read.value();
    EXPECT_EQ(s.obsHost, std::string(1000 + s.obsPort % 3000, 'a' + s.obsPort % 26));
  }
}

std::optional<fs::path> environment_folder(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

TEST(KnownFolders, SettingsRoamAndLogsStayOnTheMachine) {
  const auto appdata = environment_folder(L"APPDATA");
  const auto local = environment_folder(L"LOCALAPPDATA");
  ASSERT_TRUE(appdata && local);
  EXPECT_EQ(platform::data_dir(), *appdata / "com.sorvel.agent");
  EXPECT_EQ(platform::log_dir(), *local / "com.sorvel.agent" / "logs");
  // OBS Studio for Windows keeps its configuration in %APPDATA%\obs-studio.
  EXPECT_EQ(platform::obs_config_dirs(), std::vector<fs::path>{*appdata});
  const auto profile = environment_folder(L"USERPROFILE");
  ASSERT_TRUE(profile);
  EXPECT_EQ(platform::home_dir(), *profile);
}

class ApiKeyInRegistry : public ::testing::Test {
 protected:
  static constexpr wchar_t kKey[] = L"SOFTWARE\\Sorvel\\Agent";

  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key_, nullptr),
              ERROR_SUCCESS);
    // Keep what an installation in this prefix may have put there.
    DWORD type = 0, bytes = sizeof(saved_);
    had_value_ = RegQueryValueExW(key_, L"ApiKey", nullptr, &type, reinterpret_cast<BYTE*>(saved_),
                                  &bytes) == ERROR_SUCCESS;
    saved_type_ = type;
    saved_bytes_ = bytes;
  }

  void TearDown() override {
    if (had_value_) {
      RegSetValueExW(key_, L"ApiKey", 0, saved_type_, reinterpret_cast<const BYTE*>(saved_),
                     saved_bytes_);
    } else {
      RegDeleteValueW(key_, L"ApiKey");
    }
    RegCloseKey(key_);
  }

  void set_text(const std::wstring& text) {
    ASSERT_EQ(
        RegSetValueExW(key_, L"ApiKey", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
  }

  HKEY key_ = nullptr;
  bool had_value_ = false;
  DWORD saved_type_ = 0;
  DWORD saved_bytes_ = 0;
  wchar_t saved_[2048] = {};
};

TEST_F(ApiKeyInRegistry, TheInstallersValueIsTheKeyWhenValid) {
  const std::wstring key = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";
  ASSERT_EQ(key.size(), 43u);
  const std::vector<std::pair<std::wstring, std::string>> table = {
      {key, to_utf8(key)},
      {L"  " + key + L"\r\n", to_utf8(key)},  // edited by hand: surrounding space is dropped
      {key.substr(1), ""},                    // 42 characters
      {key.substr(1) + L"=", ""},             // padding is not URL-safe Base64
      {key.substr(1) + L"\u00e9", ""},        // not ASCII
      {L"", ""},
  };
  for (const auto& [stored, expected] : table) {
    set_text(stored);
    EXPECT_EQ(platform::installation_api_key(), expected) << to_utf8(stored);
  }
}

TEST_F(ApiKeyInRegistry, AMissingValueOrAnotherTypeGivesNoKey) {
  RegDeleteValueW(key_, L"ApiKey");
  EXPECT_EQ(platform::installation_api_key(), "");
  const DWORD number = 43;
  ASSERT_EQ(RegSetValueExW(key_, L"ApiKey", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                           sizeof(number)),
            ERROR_SUCCESS);
  EXPECT_EQ(platform::installation_api_key(), "");
}

}  // namespace
}  // namespace sorvel
