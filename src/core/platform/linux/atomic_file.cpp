#include "core/platform.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace sorvel::platform {

namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An exclusive flock on "<path>.lock" while it lives. The lock file stays: removing it would let
// a process that opened it just before lock a file nobody else sees.
class ReplaceLock {
 public:
  ~ReplaceLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

  std::optional<std::string> acquire(const std::filesystem::path& path,
                                     std::chrono::milliseconds wait) {
    const std::string name = path.string() + ".lock";
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return errno_text("open lock");
    // Polled rather than blocking, so a process that hangs while holding it cannot hold this
    // thread (the ordered worker) for ever.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return errno_text("lock");
      if (std::chrono::steady_clock::now() >= deadline) return std::string(kReplaceLockBusy);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::optional<std::string> atomic_replace(const std::filesystem::path& path,
                                          std::string_view content,
                                          std::chrono::milliseconds lock_wait) {
  ReplaceLock lock;
  if (auto error = lock.acquire(path, lock_wait)) return error;

  // A name of its own, created 0600: a writer never truncates another's temporary file.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno_text("open");
  if (!write_all(fd, content) || ::fsync(fd) != 0) {
    auto error = errno_text("write");
    ::close(fd);
    ::unlink(tmp.c_str());
    return error;
  }
  if (::close(fd) != 0) {
    auto error = errno_text("close");
    ::unlink(tmp.c_str());
    return error;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto error = errno_text("rename");
    ::unlink(tmp.c_str());
    return error;
  }
  // Make the rename itself durable.
  auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace sorvel::platform
