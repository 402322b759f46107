/*
 * Checks how agent settings are read from JSON, written back, and kept in a settings file with a
 * separate credential store. The first groups work on text and records alone: a file is built from
 * one known record, parsed, and compared with that record. The fixture-based tests then open
 * stores on a temporary folder, save through them, and look at the file, the credential entries
 * and a reopened store. Opening again over the same path and credentials plays the part of a
 * restart. The last tests cover token rotation, two stores on one file, the write lock, and a
 * process killed while saving.
 */
#include "core/settings.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/settings_store.hpp"
#include "support/memory_credential_store.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#endif
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the writer's output, so key order, the two-space indent and the
// missing newline at the end all count.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"obsHost\": \"localhost\",\n"
    "  \"obsPort\": 4455,\n"
    "  \"obsPassword\": \"\",\n"
    "  \"sorvelBackendUrl\": \"wss://api.sorvel.com\",\n"
    "  \"accessToken\": \"\",\n"
    "  \"refreshToken\": \"\",\n"
    "  \"launchOnStartup\": false\n"
    "}";

// A valid file with every key, in which one member can be replaced or dropped.
std::string file_with(std::string_view key, std::optional<std::string> raw_value) {
  // These values must stay equal to those in full_record(), since the reader's cases compare the
  // two. The port, host and launch flag also differ from the defaults, so a default that slipped
  // in would show.
  const std::pair<std::string_view, std::string> members[] = {
      {"obsHost", "\"obs.local\""}, {"obsPort", "4456"},
      {"obsPassword", "\"pw\""},    {"sorvelBackendUrl", "\"ws://localhost:8080\""},
      {"accessToken", "\"at\""},    {"refreshToken", "\"rt\""},
      {"launchOnStartup", "true"}};
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    std::string value = v;
    // An empty key matches no member, which is how file_with("", {}) gives the complete file.
    if (k == key) {
      if (!raw_value) continue;
      value = *raw_value;
    }
    // The comma goes before a member and only once one has been written, so dropping obsHost, the
    // first, leaves no stray comma.
    if (!first) out += ",";
    first = false;
    // The value goes in raw and the caller supplies the quotes: 4455 gives a number, "\"4455\"" a
    // string.
    out += "\"" + std::string(k) + "\":" + value;
  }
  return out + "}";
}

// The parsed form of file_with("", {}). apiKey keeps its default, because the file form does not
// carry it.
AgentSettings full_record() {
  AgentSettings s;
  s.obsHost = "obs.local";
  s.obsPort = 4456;
  s.obsPassword = "pw";
  s.sorvelBackendUrl = "ws://localhost:8080";
  s.accessToken = "at";
  s.refreshToken = "rt";
  s.launchOnStartup = true;
  return s;
}

// A refused text has no partial result to compare, so nullopt stands for the refusal of the whole
// file.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<AgentSettings> expected;  // nullopt: the text is unusable
};

// Starts from a fresh full_record() on each call, so one case's change cannot leak into the next.
AgentSettings with(std::function<void(AgentSettings&)> change) {
  auto s = full_record();
  change(s);
  return s;
}

TEST(SettingsReader, AcceptsOrRefusesEachFileAsAWhole) {
  const std::string bom = "\xEF\xBB\xBF";
  // Cases that add a key in front use substr(1) to cut the opening brace of the complete file and
  // put their own brace and key before the rest. A second obsHost at the top level is refused,
  // while a repeated key inside an ignored value is accepted.
  const ReadCase cases[] = {
      {"complete object", file_with("", {}), full_record()},
      {"whitespace around", " \n\t" + file_with("", {}) + "\r\n ", full_record()},
      {"no refreshToken", file_with("refreshToken", std::nullopt),
       with([](auto& s) { s.refreshToken = ""; })},
      {"no accessToken", file_with("accessToken", std::nullopt), std::nullopt},
      {"no obsHost", file_with("obsHost", std::nullopt), std::nullopt},
      {"no obsPort", file_with("obsPort", std::nullopt), std::nullopt},
      {"no obsPassword", file_with("obsPassword", std::nullopt), std::nullopt},
      {"no sorvelBackendUrl", file_with("sorvelBackendUrl", std::nullopt), std::nullopt},
      {"no launchOnStartup", file_with("launchOnStartup", std::nullopt), std::nullopt},
      {"port 0", file_with("obsPort", "0"), with([](auto& s) { s.obsPort = 0; })},
      {"port 65535", file_with("obsPort", "65535"), with([](auto& s) { s.obsPort = 65535; })},
      {"port 65536", file_with("obsPort", "65536"), std::nullopt},
      {"port 70000", file_with("obsPort", "70000"), std::nullopt},
      {"port -1", file_with("obsPort", "-1"), std::nullopt},
      {"port quoted", file_with("obsPort", "\"4455\""), std::nullopt},
      {"port fraction", file_with("obsPort", "4455.0"), std::nullopt},
      {"port exponent", file_with("obsPort", "4e3"), std::nullopt},
      {"port huge", file_with("obsPort", "184467440737095516160"), std::nullopt},
      {"port null", file_with("obsPort", "null"), std::nullopt},
      {"host null", file_with("obsHost", "null"), std::nullopt},
      {"refreshToken null", file_with("refreshToken", "null"), std::nullopt},
      {"host number", file_with("obsHost", "5"), std::nullopt},
      {"launch as string", file_with("launchOnStartup", "\"true\""), std::nullopt},
      {"launch as number", file_with("launchOnStartup", "1"), std::nullopt},
      {"byte-order mark", bom + file_with("", {}), std::nullopt},
      {"repeated key", "{\"obsHost\":\"a\"," + file_with("", {}).substr(1), std::nullopt},
      {"repeated key inside an ignored value",
       "{\"extra\":{\"k\":1,\"k\":2}," + file_with("", {}).substr(1), full_record()},
      {"unknown keys", "{\"apiKey\":\"x\",\"extra\":[1,{}]," + file_with("", {}).substr(1),
       full_record()},
      {"trailing content", file_with("", {}) + "x", std::nullopt},
      {"two values", file_with("", {}) + "{}", std::nullopt},
      {"comment", "/*c*/" + file_with("", {}), std::nullopt},
      {"invalid UTF-8 in a string", file_with("obsHost", "\"\xC3\x28\""), std::nullopt},
      {"UTF-8 in a string", file_with("obsHost", "\"h\xC3\xA9\""),
       with([](auto& s) { s.obsHost = "h\xC3\xA9"; })},
      {"escapes decoded", file_with("obsHost", "\"a\\u0041\\n\""),
       with([](auto& s) { s.obsHost = "aA\n"; })},
      {"array of seven", "[\"obs.local\",4456,\"pw\",\"ws://localhost:8080\",\"at\",\"rt\",true]",
       full_record()},
      {"array of six", "[\"obs.local\",4456,\"pw\",\"ws://localhost:8080\",\"at\",true]",
       std::nullopt},
      {"array of eight", "[\"obs.local\",4456,\"pw\",\"ws://localhost:8080\",\"at\",\"rt\",true,1]",
       std::nullopt},
      {"array with a wrong type",
       "[\"obs.local\",\"4456\",\"pw\",\"ws://localhost:8080\",\"at\",\"rt\",true]", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"empty text", "", std::nullopt},
      {"a string", "\"settings\"", std::nullopt},
      {"null", "null", std::nullopt},
      {"deeply nested ignored value",
       "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "," +
           file_with("", {}).substr(1),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = parse_settings_text(c.text);
    if (c.expected) {
      // Stops here on a refusal, because the lines below need a value to look at.
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
      EXPECT_EQ(read.value(), *c.expected) << c.name;
      // The "unknown keys" case puts an apiKey of "x" in its text; it must be ignored like any
      // other unknown key.
      EXPECT_EQ(read.value().apiKey, "") << c.name;
    } else {
      EXPECT_FALSE(read.ok()) << c.name;
    }
  }
}

// Values built in code (not parsed) hold non-negative integers as signed numbers.
TEST(SettingsReader, TakesIntegersBuiltInCodeByValueNotByStorage) {
  // Taking the port as a json value keeps the storage kind the caller chose: signed for 4455,
  // unsigned for 65535u, floating point for 4455.0.
  auto with_port = [](nlohmann::json port) {
    nlohmann::json j = settings_to_json(full_record());
    j["obsPort"] = port;
    return settings_from_json(j);
  };
  EXPECT_EQ(with_port(4455).value().obsPort, 4455);
  EXPECT_EQ(with_port(static_cast<std::int64_t>(65535)).value().obsPort, 65535);
  EXPECT_EQ(with_port(65535u).value().obsPort, 65535);
  EXPECT_FALSE(with_port(-1).ok());
  EXPECT_FALSE(with_port(65536).ok());
  EXPECT_FALSE(with_port(65536u).ok());
  EXPECT_FALSE(with_port(static_cast<std::int64_t>(-70000)).ok());
  // Refused although the number is whole: the storage is floating point, just as "4455.0" is
  // refused in a file.
  EXPECT_FALSE(with_port(4455.0).ok());
}

TEST(SettingsWriter, DefaultFileIsExactlyTheDocumentedOne) {
  EXPECT_EQ(settings_file_text(AgentSettings{}), kDefaultFile);
}

TEST(SettingsWriter, EscapesOnlyWhatTheFormatSays) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b\x1a", "\"\\u000b\\u001a\""},
      {"/ \x7f \xC3\xA9 \xF0\x9F\x8E\xA5", "\"/ \x7f \xC3\xA9 \xF0\x9F\x8E\xA5\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_quote(in), out);
}

TEST(SettingsWriter, WritesSecretsAsEmptyAndReadsBackTheRest) {
  AgentSettings s = full_record();
  // A quote, a backslash, a newline, a control character and a two-byte letter: each must survive
  // the trip through the file.
  s.obsHost = "h\"\\\n\x01\xC3\xA9";
  s.sorvelBackendUrl = "ws://[::1]:8080";
  s.apiKey = "never-written";
  const std::string text = settings_file_text(s);
  // The quotes around rt matter: without them the search would hit the key obsPort.
  for (const char* secret : {"pw", "\"at\"", "\"rt\"", "never-written"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  auto read = parse_settings_text(text);
  ASSERT_TRUE(read.ok()) << read.error();
  // Blanks what the file must not hold, so the comparison covers all the remaining fields at once.
  s.obsPassword = s.accessToken = s.refreshToken = s.apiKey = "";
  EXPECT_EQ(read.value(), s);
}

TEST(SettingsWireForm, KeepsTheKeyOrderAndCarriesSecretsButNeverTheApiKey) {
  AgentSettings s = full_record();
  s.apiKey = "key";
  // The expected order is not alphabetical. A plain nlohmann::json sorts its keys, so
  // settings_to_json must return a type that keeps insertion order.
  EXPECT_EQ(settings_to_json(s).dump(),
            "{\"obsHost\":\"obs.local\",\"obsPort\":4456,\"obsPassword\":\"pw\","
            "\"sorvelBackendUrl\":\"ws://localhost:8080\",\"accessToken\":\"at\","
            "\"refreshToken\":\"rt\",\"launchOnStartup\":true}");
}

// Gives each test its own folder, path and in-memory credentials. The store is not opened here,
// because many tests must first put a file or credentials in place for it to find.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("sorvel-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The "nested" folder is not created here, so a first save has to create it.
    path_ = dir_ / "nested" / "settings.json";
    creds_ = std::make_shared<test::MemoryCredentialStore>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Gives an empty string when the file cannot be opened, which the reader thread of the two-store
  // test relies on. Binary mode keeps line ends as they are on disk.
  std::string file_text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void write_file(std::string_view text) const {
    fs::create_directories(path_.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // test opens the store.
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Each call reads the file and the same credential store afresh, as a restarted agent would.
  std::shared_ptr<SettingsStore> open() { return SettingsStore::open(path_, creds_); }
  // Lists what lies beside the settings file, so a leftover temporary file shows up. The folder
  // must exist, or the iterator throws.
  std::set<std::string> folder_names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_, path_;
  std::shared_ptr<test::MemoryCredentialStore> creds_;
};

TEST_F(SettingsStoreTest, NoFileGivesDefaultsAndCreatesNothingUntilTheFirstSave) {
  auto store = open();
  EXPECT_EQ(store->snapshot(), AgentSettings{});
  EXPECT_FALSE(fs::exists(path_));
  // A save whose change does nothing still writes the file; nullopt means that no failure was met.
  EXPECT_EQ(store->save([](AgentSettings&) {}), std::nullopt);
  EXPECT_EQ(file_text(), kDefaultFile);
  EXPECT_EQ(folder_names(), (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SettingsStoreTest, UnusableFileGivesAllDefaultsAndStaysUntouched) {
  // One missing key is enough. The other values are valid and differ from the defaults, so taking
  // over any of them would fail the comparison.
  const std::string broken = file_with("accessToken", std::nullopt);
  write_file(broken);
  auto store = open();
  EXPECT_EQ(store->snapshot(), AgentSettings{});
  EXPECT_EQ(file_text(), broken);
}

TEST_F(SettingsStoreTest, SecretsGoToTheCredentialStoreAndNeverIntoTheFile) {
  auto store = open();
  store->save([&](AgentSettings& s) {
    s = full_record();
    s.accessToken = "access-\xC3\xA9-secret";
    s.apiKey = "installation-key";
  });
  const std::string text = file_text();
  for (const char* secret : {"\"pw\"", "access-", "\"rt\"", "installation-key"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The whole map is compared, so the apiKey is shown to be in neither the file nor the credential
  // store.
  EXPECT_EQ(creds_->entries(),
            (std::map<std::string, std::string>{{"accessToken", "access-\xC3\xA9-secret"},
                                                {"obsPassword", "pw"},
                                                {"refreshToken", "rt"}}));
  // Reopening puts the record together again from both places; apiKey comes back empty because
  // neither held it.
  auto again = open()->snapshot();
  auto expected = full_record();
  expected.accessToken = "access-\xC3\xA9-secret";
  EXPECT_EQ(again, expected);
}

TEST_F(SettingsStoreTest, ClearTextSecretsOfAnOlderFileAreReadThenMovedOnSave) {
  // The credential store is empty here, so the secrets in the snapshot can only have come from the
  // file.
  write_file(file_with("", {}));
  auto store = open();
  EXPECT_EQ(store->snapshot(), full_record());
  // No field changes, yet this save moves the secrets: the file's token is blank afterwards and
  // the entry holds "at".
  store->save([](AgentSettings&) {});
  EXPECT_EQ(parse_settings_text(file_text()).value().accessToken, "");
  EXPECT_EQ(creds_->entries().at("accessToken"), "at");
  EXPECT_EQ(open()->snapshot(), full_record());
}

TEST_F(SettingsStoreTest, StoredEntriesWinOverTheFileAndEmptySecretsRemoveTheirEntries) {
  write_file(file_with("", {}));
  creds_->set("accessToken", "from-store");
  auto store = open();
  EXPECT_EQ(store->snapshot().accessToken, "from-store");
  EXPECT_EQ(store->snapshot().refreshToken, "rt");  // no entry: the file's value stays
  store->save([&](AgentSettings& s) {
    s.accessToken = s.refreshToken = "";  // signing out on disk
  });
  // The password came from the file and was moved by this save; the two cleared secrets have no
  // entry left, not an empty one.
  EXPECT_EQ(creds_->entries(), (std::map<std::string, std::string>{{"obsPassword", "pw"}}));
  // The old file still held "at" and "rt". The save must have blanked them, or reopening without
  // entries would bring the sign-in back.
  auto reread = open()->snapshot();
  EXPECT_EQ(reread.accessToken, "");
  EXPECT_EQ(reread.refreshToken, "");
}

// A keyring still locked at start must not cost the user their stored sign-in.
TEST_F(SettingsStoreTest, AfterAnUnreadableStoreSavesKeepTheEntriesUntilTheUserClearsThem) {
  creds_->set("accessToken", "kept-token");
  creds_->set("refreshToken", "kept-refresh");
  // Must fail before the store is opened, so that the record starts with empty secrets that mean
  // "not read" and not "signed out".
  creds_->fail_with("keyring is locked");
  auto store = open();
  EXPECT_EQ(store->snapshot().accessToken, "");

  // Saves while the store still fails, and after it works again, with the secrets unchanged.
  store->save([](AgentSettings&) {});
  creds_->fail_with(std::nullopt);
  // The token in memory is still the empty one from the failed read. Writing it out as a removal
  // would lose the stored sign-in, so the entry has to stay.
  store->save([&](AgentSettings& s) { s.obsHost = "changed"; });
  EXPECT_EQ(creds_->entries().at("accessToken"), "kept-token");
  EXPECT_EQ(creds_->entries().at("refreshToken"), "kept-refresh");
  EXPECT_EQ(open()->snapshot().accessToken, "kept-token");

  // The user signs in and out again: now an empty token means what it says.
  store->save([&](AgentSettings& s) { s.accessToken = "new"; });
  // The token went from "new" to empty by a change, which tells this emptiness apart from the
  // unread one and removes the entry.
  store->save([&](AgentSettings& s) { s.accessToken = ""; });
  EXPECT_FALSE(creds_->entries().contains("accessToken"));
  // The refresh token was not changed in this run, so its entry outlives the sign-out of the
  // access token.
  EXPECT_EQ(creds_->entries().at("refreshToken"), "kept-refresh");
}

TEST_F(SettingsStoreTest, ASecretClearedWhileTheStoreFailsIsRemovedOnceItWorks) {
  creds_->set("accessToken", "old");
  creds_->fail_with("no secret service");
  auto store = open();
  store->save([&](AgentSettings& s) {  // the write fails too
    s.accessToken = "signed-in";
  });
  store->save([&](AgentSettings& s) {  // the removal fails
    s.accessToken = "";
  });
  // Neither the failed write nor the failed removal touched the entry.
  EXPECT_EQ(creds_->entries().at("accessToken"), "old");
  creds_->fail_with(std::nullopt);
  // Nothing changes in this save, so the removal happens only if the store remembers that it is
  // still owed.
  store->save([](AgentSettings&) {});
  EXPECT_FALSE(creds_->entries().contains("accessToken"));
}

// A write that does not reach the disk or the credential store says why; memory keeps the
// record for this run, and the old file stays whole.
TEST_F(SettingsStoreTest, AFailedWriteSaysWhyKeepsTheOldFileAndTheRecordInMemory) {
  // break_it runs after opening, so the store starts from a good state and only the save meets the
  // obstacle.
  struct Case {
    const char* name;
    std::function<void()> break_it;  // runs after the store is opened
    std::string failure_start;       // "": the write succeeds
  };
  const Case cases[] = {
      {"all well", [] {}, ""},
      {"credential store fails", [&] { creds_->fail_with("keyring is locked"); },
       "credential store: keyring is locked"},
      // Root may write anywhere, so the file is made impossible by a folder in the way.
      {"lock file cannot be opened", [&] { fs::create_directories(path_.string() + ".lock"); },
       path_.string() + ": open lock: "},
      {"file cannot be replaced", [&] { fs::create_directories(path_ / "x"); },
       path_.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    creds_->fail_with(std::nullopt);
    // This case turns path_ itself into a folder, which cannot be done with a file already there.
    const bool file_in_the_way = std::string(c.name) == "file cannot be replaced";
    if (!file_in_the_way) write_file(kDefaultFile);
    auto store = open();
    c.break_it();
    auto failure = store->save([&](AgentSettings& s) {
      s.obsHost = "new-host";
      s.accessToken = "token";
    });
    // Checked before the cases part: the new record is in memory whether or not the write
    // succeeded.
    EXPECT_EQ(store->snapshot().obsHost, "new-host");
    if (c.failure_start.empty()) {
      EXPECT_EQ(failure, std::nullopt);
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    // rfind with position 0 tests for a prefix; what follows it, such as the system's own error
    // text, is left open.
    EXPECT_EQ(failure->rfind(c.failure_start, 0), 0u) << *failure;
    // The token saved is the word "token", so the reason given must not quote the secret.
    EXPECT_EQ(failure->find("token"), std::string::npos);
    // Only the lock case gets this far. With a folder in the way there is no old file to compare,
    // and for the credential failure the test claims nothing about the file.
    if (!file_in_the_way && std::string(c.name) != "credential store fails") {
      EXPECT_EQ(file_text(), kDefaultFile);
    }
  }
}

// A save skipped because a later record was written first reports what became of that one.
TEST_F(SettingsStoreTest, ASkippedSaveReportsTheOutcomeOfTheLaterOne) {
  auto store = open();
  // update() changes the record in memory and returns the pending write, so the order of these two
  // calls is the order of asking, whatever order the writes come in.
  PendingSave first = store->update([](AgentSettings& s) { s.obsHost = "first"; });
  PendingSave second = store->update([](AgentSettings& s) { s.obsHost = "second"; });
  creds_->fail_with("no secret service");
  auto later = store->write(second);
  ASSERT_TRUE(later.has_value());
  // The first record is not written, yet its caller gets the later write's failure and not a false
  // success.
  EXPECT_EQ(store->write(first), later);
}

TEST_F(SettingsStoreTest, ASaveIntoAFolderThatCannotBeCreatedSaysSo) {
  fs::create_directories(dir_);
  // A regular file stands where a folder is needed, so the folder cannot be created even when the
  // tests run as root.
  std::ofstream(dir_ / "file") << "x";
  auto store = SettingsStore::open(dir_ / "file" / "sub" / "settings.json", creds_);
  EXPECT_NE(store->save([&](AgentSettings& s) { s.obsHost = "kept"; }), std::nullopt);
  EXPECT_EQ(store->snapshot().obsHost, "kept");
  EXPECT_FALSE(fs::exists(dir_ / "file" / "sub"));
}

// A hand-edited file that the reader refuses is kept beside the path, with one line saying so,
// before the next save replaces it with the defaults.
TEST_F(SettingsStoreTest, ARefusedFileIsKeptAsBadWithOneLine) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    bool refused;
  };
  // The second refused text still holds "at" as a clear-text token, which gives the check for
  // secrets in the log line something to find.
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"valid file", std::string(kDefaultFile), false},
      {"port out of range", file_with("obsPort", "70000"), true},
      {"clear-text token and a missing key", file_with("launchOnStartup", std::nullopt), true},
  };
  const fs::path bad = path_.string() + ".bad";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    // Plants an older .bad copy and leaves path_ free, so the refused file written next has to
    // replace that copy.
    if (c.refused) {  // an older copy is replaced by the new one
      write_file("an older refused file");
      fs::rename(path_, bad);
    }
    if (c.text) write_file(*c.text);
    // Flushes lines logged earlier, so that the capture holds only what opening the store writes.
    log::flush();
    ::testing::internal::CaptureStderr();
    auto store = open();
    // The line must be out of the log before the capture is read, or it could be missed.
    log::flush();
    const std::string err = ::testing::internal::GetCapturedStderr();
    store->save([](AgentSettings&) {});
    if (!c.refused) {
      EXPECT_FALSE(fs::exists(bad));
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_EQ(store->snapshot(), AgentSettings{});
    std::ifstream in(bad, std::ios::binary);
    // The copy matches the refused text byte for byte, so the user's edit can be recovered.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.text);
    // Comparing the whole captured text also shows that there is exactly one line.
    EXPECT_EQ(err, "[Store] " + path_.string() + " could not be read; it is kept as " +
                       bad.string() + " and the defaults are used\n");
    EXPECT_EQ(err.find("\"at\""), std::string::npos) << "no secret of the file in the line";
    EXPECT_EQ(file_text(), kDefaultFile);
  }
}

// The page's save_settings record against the pair the agent replaced by itself.
TEST(RecordFromPage, KeepsTheCurrentTokensOnlyAgainstTheReplacedPair) {
  struct Case {
    const char* name;
    std::optional<TokenPair> replaced;
    TokenPair sent;
    TokenPair stored;
  };
  const TokenPair current{"a2", "r2"}, old{"a1", "r1"};
  // The current tokens are put back only when both sent tokens equal the replaced pair: a1/r1 is
  // stored as a2/r2, but a1/r9 counts as another pair and is stored as sent. With nothing replaced
  // yet, even a1/r1 is taken as it comes.
  const Case cases[] = {
      {"the replaced pair", old, old, current},
      {"the current pair", old, current, current},
      {"empty tokens sign out", old, {"", ""}, {"", ""}},
      {"another pair", old, {"a3", "r3"}, {"a3", "r3"}},
      {"only the access token matches", old, {"a1", "r9"}, {"a1", "r9"}},
      {"nothing replaced yet", std::nullopt, old, old},
  };
  AgentSettings now = full_record();
  now.accessToken = current.access;
  now.refreshToken = current.refresh;
  now.apiKey = "installation-key";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Host and apiKey are given values of their own, so the checks can tell the page's side from
    // the agent's.
    AgentSettings sent = full_record();
    sent.obsHost = "from-the-page";
    sent.accessToken = c.sent.access;
    sent.refreshToken = c.sent.refresh;
    sent.apiKey = "from-the-page";
    AgentSettings stored = record_from_page(now, sent, c.replaced);
    const TokenPair tokens{stored.accessToken, stored.refreshToken};
    EXPECT_EQ(tokens, c.stored);
    EXPECT_EQ(stored.obsHost, "from-the-page");
    // The page cannot set the apiKey; the agent's own value stays while the host is taken from the
    // page.
    EXPECT_EQ(stored.apiKey, "installation-key");
  }
}

TEST_F(SettingsStoreTest, ARotationIsNotUndoneByAPageSaveThatRacedIt) {
  auto store = open();
  store->save([](AgentSettings& s) { s.accessToken = "a1", s.refreshToken = "r1"; });
  // A copy from before the rotation, like the one a page holds while the agent changes tokens by
  // itself.
  AgentSettings page = store->snapshot();

  // A sign-in in between wins over the rotation of the pair it replaced.
  EXPECT_FALSE(store->replace_tokens("other", {"x", "y"}));
  // The first argument names the refresh token being replaced. It matches the current r1 here,
  // whereas "other" did not and gave no pending save.
  auto rotated = store->replace_tokens("r1", {"a2", "r2"});
  ASSERT_TRUE(rotated);
  EXPECT_EQ(store->write(*rotated), std::nullopt);

  page.obsHost = "changed";  // the page's save still carries a1/r1
  // a1/r1 is the pair just replaced, so the store keeps a2/r2 and takes only the page's other
  // changes, here the host.
  EXPECT_EQ(store->write(store->update_from_page(page)), std::nullopt);
  EXPECT_EQ(store->snapshot().obsHost, "changed");
  EXPECT_EQ(store->snapshot().accessToken, "a2");
  EXPECT_EQ(creds_->entries().at("refreshToken"), "r2");

  // Empty tokens do not match the replaced pair, so they count as a sign-out and remove the
  // entries.
  page.accessToken = page.refreshToken = "";
  EXPECT_EQ(store->write(store->update_from_page(page)), std::nullopt);
  EXPECT_EQ(store->snapshot().accessToken, "");
  EXPECT_FALSE(creds_->entries().contains("accessToken"));
}

// Two agents on one data folder (the window and the headless runner) saving at once: every
// save succeeds, a reader never sees a torn file, and no temporary file is left.
TEST_F(SettingsStoreTest, TwoStoresOnOneFileNeverTearEachOthersWrite) {
  write_file(kDefaultFile);
  auto window = open();
  // Has its own credentials, so the settings file and its lock are all that the two stores share.
  auto headless = SettingsStore::open(path_, std::make_shared<test::MemoryCredentialStore>());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto saves = [&](std::shared_ptr<SettingsStore> store, char letter) {
    for (int i = 0; i < 300; ++i) {
      auto failure = store->save([&](AgentSettings& s) {
        s.obsPort = static_cast<std::uint16_t>(i);
        // The length jumps between saves: 500 for i = 0, 3497 for i = 81, then 534 for i = 82. A
        // short text laid over a long one would leave trailing bytes that the parser refuses.
        s.obsHost = std::string(500 + (i * 37) % 3000, letter);
      });
      if (failure) ++failures;
    }
  };
  std::thread reader([&] {
    while (!done) {
      // Empty: not opened (Windows refuses while the file is being swapped), not torn.
      const std::string text = file_text();
      if (!text.empty() && !parse_settings_text(text).ok()) ++failures;
#ifdef _WIN32
      // Each open holds off the swap (Wine's files share no deletion): a reader in a tight loop
      // would starve the writers on a busy machine, which no real reader does.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
#endif
    }
  });
  std::thread a(saves, window, 'a');
  std::thread b(saves, headless, 'b');
  a.join();
  b.join();
  // Set only after both writers have ended, so the reader watches the file for the whole run.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(folder_names(), (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

#ifndef _WIN32  // Windows: tests/windows holds the lock with LockFileEx.
// Another process's write holds the lock: a write waits for it, and gives up after the wait
// without touching the file.
TEST_F(SettingsStoreTest, AWriteWaitsForTheLockOfAnotherWriter) {
  write_file(kDefaultFile);
  // Opens the same ".lock" path that the store's writes use.
  int held = ::open((path_.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file description, so this one conflicts with a lock taken
  // through another open, even within the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A wait of zero makes the call give up at once, which keeps the test quick and its result
  // certain.
  EXPECT_EQ(platform::atomic_replace(path_, "new", std::chrono::milliseconds(0)),
            std::string(platform::kReplaceLockBusy));
  EXPECT_EQ(file_text(), kDefaultFile);
  ::close(held);
  // Closing the descriptor let the lock go, so the same call now succeeds.
  EXPECT_EQ(platform::atomic_replace(path_, "new", std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(file_text(), "new");
}
#endif

#ifndef _WIN32  // Windows: tests/windows kills a child process with TerminateProcess.
// A process killed at any moment of a stream of saves leaves a whole file: the old record or
// the new one.
TEST_F(SettingsStoreTest, KillingTheProcessDuringSavesNeverLeavesAnUnreadableFile) {
  // A fixed seed repeats the same series of delays on each run, though the exact moment of each
  // kill still depends on scheduling.
  std::mt19937 random(1234);
  for (int round = 0; round < 25; ++round) {
    // The file must be gone before the fork, or the wait below would accept the one left by the
    // previous round.
    fs::remove_all(dir_);
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      auto store = SettingsStore::open(path_, std::make_shared<test::MemoryCredentialStore>());
      // The child never leaves this loop by itself, so it does not run on into the parent's
      // checks; the kill ends it.
      for (unsigned i = 0;; ++i) {
        store->save([i](AgentSettings& s) {
          // The port wraps after 65535. The host is worked out from the stored port and not from
          // i, so the two still match after a wrap.
          s.obsPort = static_cast<std::uint16_t>(i);
          // The file's size changes with every save.
          s.obsHost = std::string(1000 + s.obsPort % 3000, 'a' + s.obsPort % 26);
        });
      }
    }
    // Wait for the first complete file, then kill at a random moment.
    for (int i = 0; i < 20000 && !fs::exists(path_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Waits up to 19,999 microseconds, to spread the kills over different stages of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    // waitpid returns once the child is gone, so the file can no longer change when it is read
    // below, and no zombie is left.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(fs::exists(path_)) << "round " << round;
    auto read = parse_settings_text(file_text());
    ASSERT_TRUE(read.ok()) << "round " << round << ": " << read.error();
    const auto& s = read.value();
    // Ties the two fields to one save: port 27 must come with 1027 letters "b". A file mixed from
    // two records could parse and still fail here.
    EXPECT_EQ(s.obsHost, std::string(1000 + s.obsPort % 3000, 'a' + s.obsPort % 26));
  }
}
#endif

}  // namespace
}  // namespace sorvel
