/*
 * Log lines are queued in memory by the calling thread and written by a single background thread,
 * so callers normally do no stream or file I/O. Each queued batch goes to its C stream, and
 * diagnostic batches also go, stamped with local time, to a size-limited log file while one is
 * open. Opening, closing and flushing run on the caller's thread and take the same write lock as
 * the background thread, which keeps output in order. The stamp format written here is also the
 * one read back from a line's start.
 */
#include "core/log.hpp"

#include "core/private_files.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sorvel::log {

std::string timestamp_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the millisecond remainder within 0 to 999 even for
  // times before 1970.
  const auto ms = floor<milliseconds>(at);
  const std::time_t t = system_clock::to_time_t(floor<seconds>(ms));
  std::tm local{};
  long offset = 0;  // seconds east of UTC
#ifdef _WIN32
  __time64_t t64 = t;
  _localtime64_s(&local, &t64);
  std::tm copy = local;
  // Reading the local fields as if they were UTC and subtracting the real time leaves the offset:
  // one hour east gives 3600. It works on a copy because the call may adjust the struct it is
  // given.
  offset = static_cast<long>(_mkgmtime64(&copy) - t64);
#else
  localtime_r(&t, &local);
  offset = local.tm_gmtoff;
#endif
  const char sign = offset < 0 ? '-' : '+';
  // The sign is printed separately, so the division works on the magnitude: -12600 s becomes '-'
  // and 210 minutes, printed as -03:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[96];  // room for any int the fields could hold
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>((ms - floor<seconds>(ms)).count()), sign,
                minutes / 60, minutes % 60);
  return text;
}

std::optional<std::chrono::system_clock::time_point> read_timestamp(std::string_view line) {
  using namespace std::chrono;
  // 2027-01-03T07:22:08.123+01:00 and a space; every other character a digit.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    const bool fits = kShape[i] == 'd'   ? c >= '0' && c <= '9'
                      : kShape[i] == '+' ? c == '+' || c == '-'
                                         : c == kShape[i];
    if (!fits) return std::nullopt;
  }
  // Relies on the shape check above: the characters it reads are known to be digits and within the
  // line.
  auto number = [&](std::size_t at, std::size_t digits) {
    int n = 0;
    for (std::size_t i = at; i < at + digits; ++i) n = n * 10 + (line[i] - '0');
    return n;
  };
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  const int offset_hours = number(24, 2), offset_minutes = number(27, 2);
  // The shape admits values such as month 13, so ranges are checked here. Second 60, a leap
  // second, is accepted and rolls into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60 || offset_hours > 23 ||
      offset_minutes > 59)
    return std::nullopt;
  const auto offset = hours(offset_hours) + minutes(offset_minutes);
  const auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
                     milliseconds(number(20, 3));
  // Local time is ahead of UTC for '+', so the offset is taken away: 07:22:08.123+01:00 gives
  // 06:22:08.123 UTC.
  return time_point_cast<system_clock::duration>(line[23] == '+' ? local - offset : local + offset);
}

namespace {

namespace fs = std::filesystem;

// Lines that arrive together are written together: the writer waits this long after the first.
constexpr auto kGather = std::chrono::milliseconds(2);

// The log file with its rotation. Used under the writer's write lock only.
class LogFile {
 public:
  // Returns an empty string on success, otherwise the error text. A file that is already open is
  // closed first, even if the new one then fails to open.
  std::string open(const fs::path& folder, const std::string& name, FileOptions options) {
    close();
    if (auto ec = make_private_folder(folder))
      return "cannot create " + folder.string() + ": " + ec.message();
    path_ = folder / name;
    options_ = options;
    // Files an older version left readable by others.
    for (int i = 1; i < options_.files; ++i) {
      std::error_code ec;
      if (fs::exists(numbered(i), ec)) make_private_file(numbered(i));
    }
    return reopen() ? std::string() : "cannot open " + path_.string();
  }

  void close() {
    if (out_.is_open()) out_.close();
  }

  bool is_open() const { return out_.is_open(); }

  // Whole lines, each ending in '\n'; the file is rotated between lines, never inside one.
  void write(std::string_view text) {
    while (!text.empty() && out_.is_open()) {
      auto end = text.find('\n');
      auto line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
      // The size_ > 0 test lets a line longer than max_bytes go whole into an empty file instead
      // of rotating again for nothing.
      if (size_ > 0 && size_ + line.size() > options_.max_bytes) rotate();
      if (!out_.is_open()) return;
      out_.write(line.data(), static_cast<std::streamsize>(line.size()));
      size_ += line.size();
      text.remove_prefix(line.size());
    }
    out_.flush();
  }

 private:
  fs::path numbered(int i) const { return fs::path(path_.string() + "." + std::to_string(i)); }

  bool reopen() {
    out_.open(path_, std::ios::binary | std::ios::app);
    if (!out_.is_open()) return false;
    make_private_file(path_);
    std::error_code ec;
    // Append mode keeps earlier content, so counting starts from the existing size and the limit
    // holds across restarts.
    auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
    return true;
  }

  // options_.files counts the live file too. With 3, ".2" is removed, ".1" becomes ".2" and the
  // live file becomes ".1"; going from the highest number down keeps a rename from landing on a
  // file not yet moved.
  void rotate() {
    out_.close();
    std::error_code ec;
    if (options_.files <= 1) {
      fs::remove(path_, ec);
    } else {
      fs::remove(numbered(options_.files - 1), ec);
      for (int i = options_.files - 1; i > 1; --i) fs::rename(numbered(i - 1), numbered(i), ec);
      fs::rename(path_, numbered(1), ec);
    }
    reopen();
  }

  fs::path path_;
  FileOptions options_;
  std::ofstream out_;
  std::uintmax_t size_ = 0;
};

class Writer {
 public:
  Writer() : thread_([this] { loop(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    flush();
  }

  void add(std::FILE* stream, bool diagnostic, std::string_view line) {
    // Stamped as it is logged, not as it is written a moment later.
    std::string stamp;
    // Only a cheap hint that avoids formatting stamps without a file; flush() checks the file
    // itself under the write lock.
    if (diagnostic && file_open_.load(std::memory_order_relaxed))
      stamp = timestamp_text(std::chrono::system_clock::now());
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = queue_.empty();
      // Neighbouring lines of the same stream and kind share a batch. Two info lines, an error and
      // an info make three batches, so the order across stdout and stderr is kept.
      if (queue_.empty() || queue_.back().stream != stream ||
          queue_.back().diagnostic != diagnostic)
        queue_.push_back(Batch{stream, diagnostic, "", ""});
      auto& batch = queue_.back();
      batch.text.append(line);
      batch.text += '\n';
      if (!stamp.empty()) batch.file_text.append(stamp).append(" ").append(line) += '\n';
    }
    // Only the line that makes the queue non-empty needs to wake the writer; later ones are picked
    // up by the same flush.
    if (first) wake_.notify_one();
  }

  // Takes the queue and writes it; the write lock keeps batches in order between threads.
  void flush() {
    // Taken before the queue is swapped and held until the batch is written. A caller's flush
    // therefore also waits for lines the writer thread has already taken.
    std::lock_guard writing(write_mutex_);
    std::vector<Batch> batch;
    {
      std::lock_guard lock(mutex_);
      // The swap keeps mutex_ held only briefly, so threads that log don't wait for the I/O below.
      batch.swap(queue_);
    }
    for (auto& b : batch) {
      std::fwrite(b.text.data(), 1, b.text.size(), b.stream);
      std::fflush(b.stream);
      if (b.diagnostic && file_.is_open()) file_.write(b.file_text);
    }
  }

  Result<void> open_file(const fs::path& folder, const std::string& name, FileOptions options) {
    // Lines already queued go out before the switch, so those stamped for a previous file still
    // reach it.
    flush();
    std::lock_guard writing(write_mutex_);
    auto error = file_.open(folder, name, options);
    file_open_ = file_.is_open();
    if (!error.empty()) return Error{std::move(error)};
    return {};
  }

  void close_file() {
    flush();
    std::lock_guard writing(write_mutex_);
    file_.close();
    file_open_ = false;
  }

 private:
  struct Batch {
    std::FILE* stream;
    bool diagnostic;  // also goes to the log file
    std::string text;
    std::string file_text;  // the same lines stamped, while a file is open
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Lines still queued at this point are written by the destructor after the join.
      if (stopping_) return;
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      flush();
      lock.lock();
    }
  }

  // Guards queue_ and stopping_. Where both locks are held, write_mutex_ is taken first.
  std::mutex mutex_;
  std::mutex write_mutex_;
  std::condition_variable wake_;
  std::vector<Batch> queue_;
  LogFile file_;  // under write_mutex_
  std::atomic<bool> file_open_{false};
  bool stopping_ = false;
  // Declared last so that the members loop() uses are constructed before the thread starts.
  std::thread thread_;
};

Writer& writer() {
  // Created on first use, which starts the thread; its destruction at normal exit writes what is
  // left.
  static Writer w;
  return w;
}

}  // namespace

void info(std::string_view line) {
  writer().add(stdout, true, line);
}
void error(std::string_view line) {
  writer().add(stderr, true, line);
}
// Not diagnostic, so these lines go to stdout without reaching the log file.
void stdout_line(std::string_view line) {
  writer().add(stdout, false, line);
}
void flush() {
  writer().flush();
}
Result<void> open_file(const std::filesystem::path& folder, const std::string& name,
                       FileOptions options) {
  return writer().open_file(folder, name, options);
}
void close_file() {
  writer().close_file();
}

}  // namespace sorvel::log
