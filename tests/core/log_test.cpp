// The one log sink: the diagnostic lines in order in the file as on the streams, the file and
// its folder private to the user, rotation by size with a fixed number of files.

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line breaks and sizes exact to the byte. A file that cannot be opened reads as
// empty text, so it shows up as a failed comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A log file's lines without their timestamps; every line must begin with one.
std::string words(const std::string& file) {
  std::string out;
  std::size_t at = 0;
  while (at < file.size()) {
    auto end = file.find('\n', at);
    // The line keeps its line break; a last line without one ends at the end of the file.
    end = end == std::string::npos ? file.size() : end + 1;
    const std::string_view line(file.data() + at, end - at);
    const auto stamp = log::read_timestamp(line);
    EXPECT_TRUE(stamp) << "no timestamp: " << line;
    // A line without a timestamp is kept whole, so the caller's comparison shows it as well.
    out.append(stamp ? line.substr(line.find(' ') + 1) : line);
    at = end;
  }
  return out;
}

// Gives each test a folder of its own, named after the seed and the test. The same name can come
// back in a later run, so leftovers are removed before the test as well as after it.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sorvel-log-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // The log is shared by the whole process: it is closed first so that later tests do not write
    // to this file, and because Windows does not delete a file that is open in the usual way.
    log::close_file();
    fs::remove_all(dir_);
  }

  // A set, because directory iteration has no fixed order.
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
  // SetUp removed the parent folder, so open_file has to create both levels.
  ASSERT_TRUE(log::open_file(folder, "agent.log"));
  log::info("[Relay] connected");
  log::error("[OBS] connect failed: refused");
  log::stdout_line(R"({"event":"status-update","payload":{}})");
  log::info("[shell] quit");
  // Logged lines need not be in the file until flush() returns, so each test flushes before it
  // reads.
  log::flush();
  EXPECT_EQ(words(read_file(folder / "agent.log")),
            "[Relay] connected\n[OBS] connect failed: refused\n[shell] quit\n");
  log::close_file();
  // Logging without an open file must be harmless and must not open the file again.
  log::info("[Relay] after closing");
  log::flush();
  EXPECT_EQ(read_file(folder / "agent.log").find("after closing"), std::string::npos);
}

#ifndef _WIN32
TEST_F(LogFileTest, FolderAndFileAreTheUsersOnlyEvenWhenAnOlderVersionLeftThemOpen) {
  const auto folder = dir_ / "logs";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // open_file sees the file.
  std::ofstream(folder / "agent.log") << "old line\n";
  std::ofstream(folder / "agent.log.1") << "older line\n";
  fs::permissions(folder / "agent.log", fs::perms(0644));
  fs::permissions(folder / "agent.log.1", fs::perms(0644));

  ASSERT_TRUE(log::open_file(folder, "agent.log"));
  log::info("[Relay] connected");
  log::flush();
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(folder / "agent.log").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(folder / "agent.log.1").permissions(), fs::perms(0600));
  const auto text = read_file(folder / "agent.log");
  // rfind from position 0 tests for a prefix: the old text must still be there, with new lines
  // added after it.
  ASSERT_EQ(text.rfind("old line\n", 0), 0u) << text;
  // Skips the nine bytes of "old line" and its line break, which have no timestamp and would fail
  // in words().
  EXPECT_EQ(words(text.substr(9)), "[Relay] connected\n");

  // A new folder and file are private from the start.
  const auto fresh = dir_ / "fresh" / "logs";
  // Opened while the first log is still open, so this call also has to switch from one file to
  // another.
  ASSERT_TRUE(log::open_file(fresh, "agent.log"));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(fresh / "agent.log").permissions(), fs::perms(0600));
}
#endif

TEST_F(LogFileTest, RotatesBySizeKeepingAFixedNumberOfFiles) {
  const auto folder = dir_ / "logs";
  log::FileOptions options;
  // Two lines of 68 bytes make 136 and fit; a third would make 204, so the file is rotated before
  // it is written.
  options.max_bytes = 140;
  options.files = 3;
  ASSERT_TRUE(log::open_file(folder, "agent.log", options));
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    // Counting from 100 keeps the number at three digits, so every line has the same length and
    // each file takes exactly two.
    lines.push_back("[Relay] line " + std::to_string(100 + i) + " of the rotation test");
    log::info(lines.back());  // 68 bytes with its timestamp and line break: two to a file
  }
  log::flush();

  EXPECT_EQ(files(folder), (std::set<std::string>{"agent.log", "agent.log.1", "agent.log.2"}));
  std::string kept;
  // Oldest file first, so the joined text is in the order of logging.
  for (const char* name : {"agent.log.2", "agent.log.1", "agent.log"}) {
    auto text = read_file(folder / name);
    EXPECT_LE(text.size(), options.max_bytes) << name;
    kept += words(text);
#ifndef _WIN32
    EXPECT_EQ(fs::status(folder / name).permissions(), fs::perms(0600)) << name;
#endif
  }
  // The newest lines, whole and in order.
  std::string newest;
  // Three files of two lines keep the last six of the forty, numbers 134 to 139.
  for (std::size_t i = lines.size() - 6; i < lines.size(); ++i) newest += lines[i] + "\n";
  EXPECT_EQ(kept, newest);

  // A line longer than the bound still goes out, alone in its file.
  const std::string long_line = "[Relay] " + std::string(300, 'x');
  // With its timestamp and line break this is 339 bytes, over the bound even in an empty file. The
  // current file already holds two lines, so the long one starts a new file, and the next line
  // rotates again and pushes it to agent.log.1.
  log::info(long_line);
  log::info("[Relay] next");
  log::flush();
  EXPECT_EQ(words(read_file(folder / "agent.log.1")), long_line + "\n");
  EXPECT_EQ(words(read_file(folder / "agent.log")), "[Relay] next\n");
}

TEST_F(LogFileTest, EachFileLineIsStampedWhenItIsLoggedTheStreamsAreNot) {
  const auto folder = dir_ / "logs";
  ASSERT_TRUE(log::open_file(folder, "agent.log"));
  const auto before = std::chrono::system_clock::now();
  log::info("[Relay] connected");
  const auto after = std::chrono::system_clock::now();
  log::flush();
  const auto text = read_file(folder / "agent.log");
  const auto stamp = log::read_timestamp(text);
  ASSERT_TRUE(stamp) << text;
  // The stamp has whole milliseconds only, so the earlier bound is rounded down too: a line logged
  // at 8.1236 s is stamped 8.123, which is before an unrounded start of 8.1234.
  EXPECT_GE(*stamp, std::chrono::floor<std::chrono::milliseconds>(before)) << text;
  EXPECT_LE(*stamp, after) << text;
  EXPECT_EQ(text.substr(text.find(' ')), " [Relay] connected\n");
}

// The zone is the process's own: set for one test, then put back.
class InZone {
 public:
  explicit InZone(const char* tz) {
    // Copied into a string, because the pointer from getenv may not survive the change of the
    // variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~InZone() { set(old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* tz) {
#ifdef _WIN32
    // On Windows an empty value removes the variable, so this branch covers the unset case too.
    _putenv_s("TZ", tz ? tz : "");
    _tzset();
#else
    if (tz) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library take up the new TZ; not every local time function looks at the variable
    // again by itself.
    tzset();
#endif
  }
  // Empty when TZ was not set, which is restored by removing the variable and not by setting it to
  // an empty text.
  std::optional<std::string> old_;
};

TEST(LogTimestamps, LocalTimeToTheMillisecondWithItsOffsetAndReadBack) {
  using namespace std::chrono;
  // 2027-01-03T06:22:08.123Z, 2027-07-01T23:59:59.999Z, 2027-03-28T00:30:00.000Z (before the EU's
  // change to summer time), 1999-12-31T23:59:59.007Z.
  const auto winter = sys_days(2027y / 1 / 3) + 6h + 22min + 8s + 123ms;
  const auto summer = sys_days(2027y / 7 / 1) + 23h + 59min + 59s + 999ms;
  [[maybe_unused]] const auto change = sys_days(2027y / 3 / 28) + 30min;  // named zones only
  // A millisecond value of 7 must be written as 007, with its leading zeros.
  const auto old = sys_days(1999y / 12 / 31) + 23h + 59min + 59s + 7ms;
  // Offsets that are not whole hours and steps over midnight are where the arithmetic can go
  // wrong. With NPT-5:45, 23:59:59.999 on 1 July plus 5:45 gives 05:44:59.999 on 2 July; with
  // NST3:30, 06:22 less 3:30 gives 02:52.
  const struct {
    const char* tz;
    system_clock::time_point at;
    const char* text;
  } cases[] = {
      // Fixed offsets in the form both C libraries read (west of UTC is positive there).
      {"UTC0", winter, "2027-01-03T06:22:08.123+00:00"},
      {"CET-1", winter, "2027-01-03T07:22:08.123+01:00"},
      {"IST-5:30", winter, "2027-01-03T11:52:08.123+05:30"},
      {"NPT-5:45", summer, "2027-07-02T05:44:59.999+05:45"},
      {"NST3:30", winter, "2027-01-03T02:52:08.123-03:30"},
      {"HST10", old, "1999-12-31T13:59:59.007-10:00"},
      {"XXX-14", summer, "2027-07-02T13:59:59.999+14:00"},
#ifndef _WIN32
      // Named zones with their summer time (the Windows C library reads no rules from TZ).
      {"Europe/Berlin", winter, "2027-01-03T07:22:08.123+01:00"},
      {"Europe/Berlin", summer, "2027-07-02T01:59:59.999+02:00"},
      {"Europe/Berlin", change, "2027-03-28T01:30:00.000+01:00"},
      {"Asia/Kolkata", winter, "2027-01-03T11:52:08.123+05:30"},
      {"America/St_Johns", summer, "2027-07-01T21:29:59.999-02:30"},
      {"Australia/Eucla", winter, "2027-01-03T15:07:08.123+08:45"},
#endif
  };
  for (const auto& c : cases) {
    // Must stand before the timestamp is made and last until it is read back; the old zone returns
    // at the end of each round.
    InZone zone(c.tz);
    const auto text = log::timestamp_text(c.at);
    EXPECT_EQ(text, c.text) << c.tz;
    // Read back (from a line), the same instant whatever the zone.
    EXPECT_EQ(log::read_timestamp(text + " [Relay] connected"), c.at) << c.tz;
  }
}

TEST(LogTimestamps, OnlyAWholeStampAndASpaceAreRead) {
  using namespace std::chrono;
  const system_clock::time_point at = sys_days(2027y / 1 / 3) + 6h + 22min + 8s + 123ms;
  // The first two lines name the same instant: 07:22 less 1:00 and 04:52 plus 1:30 are both 06:22
  // UTC. The refused ones break the fixed form or a range, such as month 13, 30 February, hour 24
  // or offset minute 60. Only the first space belongs to the stamp, so a second one is part of the
  // message.
  const struct {
    const char* line;
    std::optional<system_clock::time_point> read;
  } cases[] = {
      {"2027-01-03T07:22:08.123+01:00 [Relay] connected", at},
      {"2027-01-03T04:52:08.123-01:30 [Relay] connected", at},
      {"2027-01-03T06:22:08.123+00:00  two spaces", at},
      {"2027-01-03T07:22:08.123+01:00", std::nullopt},  // no space: no line after it
      {"2027-01-03T07:22:08+01:00 [Relay] connected", std::nullopt},
      {"2027-01-03T06:22:08.123Z [Relay] connected", std::nullopt},
      {"2027-01-03 07:22:08.123+01:00 [Relay] connected", std::nullopt},
      {"2027-13-03T07:22:08.123+01:00 x", std::nullopt},
      {"2027-02-30T07:22:08.123+01:00 x", std::nullopt},
      {"2027-01-03T24:22:08.123+01:00 x", std::nullopt},
      {"2027-01-03T07:22:08.123+01:60 x", std::nullopt},
      {"2027-01-03T07:22:08.123*01:00 x", std::nullopt},
      {"[2027-01-03T06:22:08Z][INFO][shell] an older line", std::nullopt},
      {"[Relay] connected", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(log::read_timestamp(c.line), c.read) << c.line;
}

}  // namespace
}  // namespace sorvel
