/*
 * Writes candidate key files to the temp folder and checks what read_api_key returns together with
 * what it logs. A refused key gives an empty string and a log line that must not show the content;
 * an accepted key logs nothing. The process id in the paths keeps parallel runs apart.
 */
#include "core/api_key.hpp"
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";  // 43 characters

TEST(ApiKey, TakesATrimmed43CharacterUrlSafeBase64TextOrNothing) {
  ASSERT_EQ(kKey.size(), 43u);
  auto path = fs::temp_directory_path() / ("sorvel-api-key-" + std::to_string(::getpid()));
  // The variants ending in "+", "/" or "=" first drop a character, so they stay 43 long and only
  // the character itself can cause the refusal.
  const std::pair<std::string, std::string> cases[] = {
      {kKey, kKey},
      {" \t\n" + kKey + "\r\n", kKey},
      {kKey.substr(1), ""},
      {kKey + "A", ""},
      {kKey.substr(1) + "+", ""},
      {kKey.substr(1) + "/", ""},
      {kKey.substr(1) + "=", ""},
      {kKey.substr(0, 20) + " " + kKey.substr(21), ""},
      {"", ""},
      {std::string(10000, 'A'), ""},
  };
  for (const auto& [content, expected] : cases) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the read.
    std::ofstream(path, std::ios::binary) << content;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_api_key(path), expected) << content;
    sorvel::log::flush();
    std::string log = ::testing::internal::GetCapturedStderr();
    if (expected.empty()) {
      EXPECT_NE(log.find("[Store] API key ignored"), std::string::npos) << content;
      // An empty string is found in any text, so the leak check below would fail for the empty
      // file.
      if (!content.empty()) {
        EXPECT_EQ(log.find(content.substr(0, 10)), std::string::npos);
      }
    } else {
      EXPECT_EQ(log, "");
    }
  }
  fs::remove(path);
}

TEST(ApiKey, AMissingFileMeansNoKeyAndAnUnreadableOneIsReported) {
  auto dir = fs::temp_directory_path() / ("sorvel-api-key-dir-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  EXPECT_EQ(read_api_key(dir / "absent"), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_api_key(dir), "");  // a folder cannot be read as a file
  sorvel::log::flush();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[Store] API key ignored"),
            std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sorvel
