#pragma once
// The agent's data folder holds the settings, the page's storage and the logs: readable by the
// user only. std::filesystem is enough: on Windows the per-user folders are private already, and
// the calls only touch the read-only flag there.

#include <filesystem>
#include <system_error>

namespace sorvel {

// Creates the folder (and its parents) if need be and makes it 0700, whatever it was before.
inline std::error_code make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return ec;
}

// Makes an existing file 0600.
inline std::error_code make_private_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
  return ec;
}

}  // namespace sorvel
