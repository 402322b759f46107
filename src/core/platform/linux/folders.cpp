#include "core/platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace sorvel::platform {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    return pw->pw_dir;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_dir() {
  // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / kAppId;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / kAppId;
}

std::filesystem::path installation_api_key_path() {
  return "/etc/sorvel-agent/api-key";
}

}  // namespace sorvel::platform
