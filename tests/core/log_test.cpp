// The one log sink: the diagnostic lines in order in the file as on the streams, the file and
// its folder private to the user, rotation by size with a fixed number of files.

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// Reads in binary, so line breaks are compared as they were written. A missing file gives an empty
// string, the same as an empty one.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own folder under the system's temporary directory. The log itself belongs to
// the process and not to the fixture, so it has to be closed after each test.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sorvel-log-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder name can repeat from one run to the next, so leftovers of an earlier run are
    // removed first.
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Closed before the folder is deleted, since Windows can refuse to remove a file that is still
    // open.
    log::close_file();
    fs::remove_all(dir_);
  }

  // Returns a set because directory iteration has no fixed order.
  std::set<std::string> files(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.insert(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
};

TEST_F(LogFileTest, DiagnosticLinesGoToTheFileInOrderDataLinesDoNot) {
  const auto folder = dir_ / "logs";
  // An empty string means success. Neither dir_ nor "logs" exists yet, so opening has to create
  // both.
  ASSERT_EQ(log::open_file(folder, "agent.log"), "");
  log::info("[Relay] connected");
  log::error("[OBS] connect failed: refused");
  log::stdout_line(R"({"event":"status-update","payload":{}})");
  log::info("[shell] quit");
  // The file is read only after a flush, so that lines still on their way are not missed.
  log::flush();
  EXPECT_EQ(read_file(folder / "agent.log"),
            "[Relay] connected\n[OBS] connect failed: refused\n[shell] quit\n");
  log::close_file();
  log::info("[Relay] after closing");
  log::flush();
  EXPECT_EQ(read_file(folder / "agent.log").find("after closing"), std::string::npos);
}

#ifndef _WIN32
TEST_F(LogFileTest, FolderAndFileAreTheUsersOnlyEvenWhenAnOlderVersionLeftThemOpen) {
  const auto folder = dir_ / "logs";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // permissions change and the log opens the file.
  std::ofstream(folder / "agent.log") << "old line\n";
  std::ofstream(folder / "agent.log.1") << "older line\n";
  fs::permissions(folder / "agent.log", fs::perms(0644));
  fs::permissions(folder / "agent.log.1", fs::perms(0644));

  ASSERT_EQ(log::open_file(folder, "agent.log"), "");
  log::info("[Relay] connected");
  log::flush();
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(folder / "agent.log").permissions(), fs::perms(0600));
  // The rotated file is tightened too, although nothing has been written to it since opening.
  EXPECT_EQ(fs::status(folder / "agent.log.1").permissions(), fs::perms(0600));
  // The old line is still there: opening appends and does not truncate.
  EXPECT_EQ(read_file(folder / "agent.log"), "old line\n[Relay] connected\n");

  // A new folder and file are private from the start.
  const auto fresh = dir_ / "fresh" / "logs";
  ASSERT_EQ(log::open_file(fresh, "agent.log"), "");
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(fresh / "agent.log").permissions(), fs::perms(0600));
}
#endif

TEST_F(LogFileTest, RotatesBySizeKeepingAFixedNumberOfFiles) {
  const auto folder = dir_ / "logs";
  log::FileOptions options;
  options.max_bytes = 100;
  options.files = 3;
  ASSERT_EQ(log::open_file(folder, "agent.log", options), "");
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    lines.push_back("[Relay] line " + std::to_string(100 + i) + " of the rotation test");
    // Starting at 100 keeps each number at three digits and each line equally long. Two lines take
    // 76 bytes; a third would make 114, over the bound of 100.
    log::info(lines.back());  // 38 bytes with its line break: two to a file
  }
  log::flush();

  // The limit of three includes agent.log itself, so there is no agent.log.3.
  EXPECT_EQ(files(folder), (std::set<std::string>{"agent.log", "agent.log.1", "agent.log.2"}));
  std::string kept;
  // From the oldest file to the newest, so that the joined text is in the order of logging.
  for (const char* name : {"agent.log.2", "agent.log.1", "agent.log"}) {
    auto text = read_file(folder / name);
    EXPECT_LE(text.size(), options.max_bytes) << name;
    kept += text;
#ifndef _WIN32
    EXPECT_EQ(fs::status(folder / name).permissions(), fs::perms(0600)) << name;
#endif
  }
  // The newest lines, whole and in order.
  std::string newest;
  // Three files of two lines each hold the last six of the 40 lines, numbers 134 to 139.
  for (std::size_t i = lines.size() - 6; i < lines.size(); ++i) newest += lines[i] + "\n";
  EXPECT_EQ(kept, newest);

  // A line longer than the bound still goes out, alone in its file.
  const std::string long_line = "[Relay] " + std::string(300, 'x');
  log::info(long_line);
  // The long line takes 309 bytes with its line break, so this one cannot join it and pushes it
  // into agent.log.1.
  log::info("[Relay] next");
  log::flush();
  EXPECT_EQ(read_file(folder / "agent.log.1"), long_line + "\n");
  EXPECT_EQ(read_file(folder / "agent.log"), "[Relay] next\n");
}

}  // namespace
}  // namespace sorvel
