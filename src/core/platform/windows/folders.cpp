// Per-user folders on Windows through Known Folders: the settings roam with the user's profile
// (%APPDATA%), the logs stay on the machine (%LOCALAPPDATA%).

#include "core/platform.hpp"

// <windows.h> first: the other Windows headers build on it.
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <memory>

namespace sorvel::platform {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, CoTaskMemFree);
  if (FAILED(hr) || !raw || !*raw) return std::nullopt;
  return std::filesystem::path(raw);
}

}  // namespace

std::optional<std::filesystem::path> data_dir() {
  auto folder = known_folder(FOLDERID_RoamingAppData);
  if (!folder) return std::nullopt;
  return *folder / kAppId;
}

std::optional<std::filesystem::path> home_dir() {
  return known_folder(FOLDERID_Profile);
}

// OBS Studio for Windows keeps its configuration in %APPDATA%\obs-studio.
std::vector<std::filesystem::path> obs_config_dirs() {
  auto folder = known_folder(FOLDERID_RoamingAppData);
  if (!folder) return {};
  return {*folder};
}

std::optional<std::filesystem::path> log_dir() {
  auto folder = known_folder(FOLDERID_LocalAppData);
  if (!folder) return std::nullopt;
  return *folder / kAppId / "logs";
}

}  // namespace sorvel::platform
