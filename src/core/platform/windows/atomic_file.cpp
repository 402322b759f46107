// Atomic settings replacement on Windows: the new text goes to a temporary file of its own
// beside the target, is flushed to the disk, and MoveFileExW swaps it in under a LockFileEx lock
// on "<path>.lock"; MOVEFILE_WRITE_THROUGH returns only once the move itself is on the disk.

#include "core/platform.hpp"
#include "core/platform/windows/win_text.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace sorvel::platform {

namespace {

bool write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

// An exclusive lock on "<path>.lock" while it lives; the file stays for the next writer.
class ReplaceLock {
 public:
  ~ReplaceLock() {
    if (file_ == INVALID_HANDLE_VALUE) return;
    if (locked_) {
      OVERLAPPED at{};
      UnlockFileEx(file_, 0, 1, 0, &at);
    }
    CloseHandle(file_);
  }

  std::optional<std::string> acquire(const std::filesystem::path& path,
                                     std::chrono::milliseconds wait) {
    const std::wstring name = path.native() + L".lock";
    file_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return win::last_error("open lock");
    // Polled, so a process that hangs while holding it cannot hold the ordered worker for ever.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      OVERLAPPED at{};
      if (LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        locked_ = true;
        return std::nullopt;
      }
      if (GetLastError() != ERROR_LOCK_VIOLATION) return win::last_error("lock");
      if (std::chrono::steady_clock::now() >= deadline) return std::string(kReplaceLockBusy);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  bool locked_ = false;
};

// "<path>.tmp-<process id>-<count>": unique among the writers of this machine.
std::wstring temporary_name(const std::filesystem::path& path) {
  static std::atomic<unsigned long> count{0};
  return path.native() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++count);
}

}  // namespace

std::optional<std::string> atomic_replace(const std::filesystem::path& path,
                                          std::string_view content,
                                          std::chrono::milliseconds lock_wait) {
  ReplaceLock lock;
  if (auto error = lock.acquire(path, lock_wait)) return error;

  const std::wstring tmp = temporary_name(path);
  HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::last_error("open");
  std::optional<std::string> error;
  if (!write_all(file, content)) {
    error = win::last_error("write");
  } else if (!FlushFileBuffers(file)) {
    error = win::last_error("flush");
  }
  if (!CloseHandle(file) && !error) error = win::last_error("close");
  // A reader that holds the file open without sharing deletion (the other agent starting, an
  // indexer, a virus scan) blocks the swap for a moment: tried again within the same bound.
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  while (!error && !MoveFileExW(tmp.c_str(), path.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= deadline) {
      error = "rename: " + win::error_text(code);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (error) DeleteFileW(tmp.c_str());
  return error;
}

}  // namespace sorvel::platform
