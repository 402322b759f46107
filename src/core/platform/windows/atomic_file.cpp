// Atomic settings replacement on Windows: the new text goes to a temporary file beside the
// target, is flushed to the disk, and MoveFileExW swaps it in; MOVEFILE_WRITE_THROUGH returns
// only once the move itself is on the disk.

#include "core/platform.hpp"
#include "core/platform/windows/win_text.hpp"

#include <windows.h>

#include <algorithm>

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

}  // namespace

std::optional<std::string> atomic_replace(const std::filesystem::path& path,
                                          std::string_view content) {
  // One fixed temporary name: a crash leaves at most one stray file, which the next save reuses.
  const std::wstring tmp = path.native() + L".tmp";
  HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::last_error("open");
  std::optional<std::string> error;
  if (!write_all(file, content)) {
    error = win::last_error("write");
  } else if (!FlushFileBuffers(file)) {
    error = win::last_error("flush");
  }
  if (!CloseHandle(file) && !error) error = win::last_error("close");
  if (!error &&
      !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = win::last_error("rename");
  }
  if (error) DeleteFileW(tmp.c_str());
  return error;
}

}  // namespace sorvel::platform
