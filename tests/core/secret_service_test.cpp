// The real Secret Service (gnome-keyring in a private D-Bus session): run the tests through
// scripts/with-desktop.sh. Elsewhere they skip, so they never touch a real user's keyring.

#include "core/platform.hpp"
#include "core/settings_store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace sorvel {
namespace {

// Returns what secret-tool prints. The exit status is dropped, so an account without an entry
// shows up as an empty string.
std::string secret_tool_lookup(const std::string& account) {
  std::string cmd = "secret-tool lookup service com.sorvel.agent account " + account;
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  // This text matches no expected value, so a failed start can't pass for a removed entry.
  if (!pipe) return "<popen failed>";
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before store_ is set; gtest then leaves out the test body, so the null
    // pointer is not used.
    if (!std::getenv("SORVEL_IN_DESKTOP")) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    store_ = platform::system_credential_store();
    // The keyring outlasts a single test, so entries left by an earlier one go first. Removing a
    // missing entry also gives nullopt.
    for (const char* key : {"obsPassword", "accessToken", "refreshToken"}) {
      ASSERT_EQ(store_->remove(key), std::nullopt);
    }
  }
  std::shared_ptr<CredentialStore> store_;
};

TEST_F(SecretServiceTest, WriteReadReplaceRemove) {
  EXPECT_EQ(store_->read("accessToken").status, CredentialRead::Status::missing);
  // The first value holds a two-byte UTF-8 character; the second write must replace it and not add
  // another entry.
  ASSERT_EQ(store_->write("accessToken", "first \xC3\xA9"), std::nullopt);
  ASSERT_EQ(store_->write("accessToken", "second"), std::nullopt);
  auto read = store_->read("accessToken");
  EXPECT_EQ(read.status, CredentialRead::Status::found);
  EXPECT_EQ(read.value, "second");
  EXPECT_EQ(store_->read("refreshToken").status, CredentialRead::Status::missing);
  EXPECT_EQ(store_->remove("accessToken"), std::nullopt);
  EXPECT_EQ(store_->remove("accessToken"), std::nullopt);  // missing is no error
  EXPECT_EQ(store_->read("accessToken").status, CredentialRead::Status::missing);
}

TEST_F(SecretServiceTest, SavedTokensAreFoundBySecretToolAndComeBackAtTheNextLoad) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("sorvel-secret-" + std::to_string(::getpid()));
  auto store = SettingsStore::open(dir / "settings.json", store_);
  store->save([&](AgentSettings& s) {
    s.accessToken = "token-for-secret-tool";
    s.refreshToken = "refresh-for-secret-tool";
  });
  EXPECT_EQ(secret_tool_lookup("accessToken"), "token-for-secret-tool");
  EXPECT_EQ(secret_tool_lookup("refreshToken"), "refresh-for-secret-tool");
  // A second store on a fresh credential store stands for a restart: no memory is shared with the
  // first.
  auto again = SettingsStore::open(dir / "settings.json", platform::system_credential_store());
  EXPECT_EQ(again->snapshot().accessToken, "token-for-secret-tool");
  // Saving an empty token removes its entry, which the lookup below sees as empty output.
  again->save([&](AgentSettings& s) { s.accessToken = ""; });
  EXPECT_EQ(secret_tool_lookup("accessToken"), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sorvel
