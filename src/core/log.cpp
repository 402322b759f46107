#include "core/log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sorvel::log {

namespace {

// Lines that arrive together are written together: the writer waits this long after the first.
constexpr auto kGather = std::chrono::milliseconds(2);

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

  void add(std::FILE* stream, std::string_view line) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = queue_.empty();
      if (queue_.empty() || queue_.back().first != stream) queue_.emplace_back(stream, "");
      auto& text = queue_.back().second;
      text.append(line);
      text += '\n';
    }
    if (first) wake_.notify_one();
  }

  // Takes the queue and writes it; the write lock keeps batches in order between threads.
  void flush() {
    std::lock_guard writing(write_mutex_);
    std::vector<std::pair<std::FILE*, std::string>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
    }
    for (auto& [stream, text] : batch) {
      std::fwrite(text.data(), 1, text.size(), stream);
      std::fflush(stream);
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      flush();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::mutex write_mutex_;
  std::condition_variable wake_;
  std::vector<std::pair<std::FILE*, std::string>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

Writer& writer() {
  static Writer w;
  return w;
}

}  // namespace

void info(std::string_view line) {
  writer().add(stdout, line);
}
void error(std::string_view line) {
  writer().add(stderr, line);
}
void stdout_line(std::string_view line) {
  writer().add(stdout, line);
}
void flush() {
  writer().flush();
}

}  // namespace sorvel::log
