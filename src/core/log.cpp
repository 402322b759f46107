/*
 * Queues lines in memory and writes them in batches, to a standard stream and, for diagnostics, to
 * a log file that rotates by size. The functions at the end forward to one shared Writer: add
 * appends to the queue, and flush, run by the Writer's thread or by a caller, takes the whole
 * queue and writes it. mutex_ guards the queue and the stop flag, write_mutex_ the output; where
 * both are held, write_mutex_ is taken first.
 */
#include "core/log.hpp"

#include "core/private_files.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sorvel::log {

namespace {

namespace fs = std::filesystem;

// Lines that arrive together are written together: the writer waits this long after the first.
constexpr auto kGather = std::chrono::milliseconds(2);

// The log file with its rotation. Used under the writer's write lock only.
class LogFile {
 public:
  std::string open(const fs::path& folder, const std::string& name, FileOptions options) {
    // Closed before anything can fail, so after an error is_open is false and lines go to the
    // standard streams only.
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
      // With max_bytes 100 and 90 bytes in the file, a line of 10 still fits and one of 11 rotates
      // first. An empty file is never rotated, so a line longer than the limit goes whole into a
      // fresh one.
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
    // The file is opened for appending, so what earlier runs left in it counts towards the limit.
    auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
    return true;
  }

  void rotate() {
    out_.close();
    std::error_code ec;
    if (options_.files <= 1) {
      fs::remove(path_, ec);
    } else {
      fs::remove(numbered(options_.files - 1), ec);
      // From the oldest down, so each target name is already free: with files = 3, name.2 is
      // removed, name.1 becomes name.2, then the current file becomes name.1.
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
    // The loop returns on stopping_ without writing, so lines still queued are written here, once
    // the thread is gone.
    flush();
  }

  void add(std::FILE* stream, bool diagnostic, std::string_view line) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      // Only the line that finds the queue empty wakes the thread; later ones are taken by the
      // same flush.
      first = queue_.empty();
      // Neighbouring lines of the same stream and kind share a batch, and a change starts a new
      // one, which keeps the order across streams: info, info, error, info makes three batches.
      if (queue_.empty() || queue_.back().stream != stream ||
          queue_.back().diagnostic != diagnostic)
        queue_.push_back(Batch{stream, diagnostic, ""});
      auto& text = queue_.back().text;
      text.append(line);
      text += '\n';
    }
    if (first) wake_.notify_one();
  }

  // Takes the queue and writes it; the write lock keeps batches in order between threads.
  void flush() {
    std::lock_guard writing(write_mutex_);
    std::vector<Batch> batch;
    {
      std::lock_guard lock(mutex_);
      // Swapped out under mutex_ and written after its release, so add does not wait for slow
      // output.
      batch.swap(queue_);
    }
    for (auto& b : batch) {
      std::fwrite(b.text.data(), 1, b.text.size(), b.stream);
      std::fflush(b.stream);
      if (b.diagnostic && file_.is_open()) file_.write(b.text);
    }
  }

  std::string open_file(const fs::path& folder, const std::string& name, FileOptions options) {
    // Before the lock, since flush takes write_mutex_ itself and that mutex is not recursive.
    flush();
    std::lock_guard writing(write_mutex_);
    return file_.open(folder, name, options);
  }

  void close_file() {
    flush();
    std::lock_guard writing(write_mutex_);
    file_.close();
  }

 private:
  struct Batch {
    std::FILE* stream;
    bool diagnostic;  // also goes to the log file
    std::string text;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      // flush locks mutex_ too, and add must be able to queue more lines during the wait.
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      flush();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::mutex write_mutex_;
  std::condition_variable wake_;
  std::vector<Batch> queue_;
  LogFile file_;  // under write_mutex_
  bool stopping_ = false;
  // Declared last, so the members that loop uses exist before the thread starts.
  std::thread thread_;
};

Writer& writer() {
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
void stdout_line(std::string_view line) {
  writer().add(stdout, false, line);
}
void flush() {
  writer().flush();
}
std::string open_file(const std::filesystem::path& folder, const std::string& name,
                      FileOptions options) {
  return writer().open_file(folder, name, options);
}
void close_file() {
  writer().close_file();
}

}  // namespace sorvel::log
