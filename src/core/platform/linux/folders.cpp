/*
 * Works out the per-user folders on Linux from environment variables and the home folder, and
 * names the file that holds the API key. data_dir and obs_config_dirs fall back on home_dir, and
 * log_dir builds on data_dir.
 */
#include "core/platform.hpp"

#include "core/api_key.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace sorvel::platform {

std::optional<std::filesystem::path> home_dir() {
  // An unset, empty or relative HOME falls through to the password database.
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    return pw->pw_dir;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
  // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / kAppId;
  }
  // Asked for only now, so an absolute XDG_DATA_HOME is enough even when no home can be found.
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / kAppId;
}

std::vector<std::filesystem::path> obs_config_dirs() {
  std::vector<std::filesystem::path> dirs;
  auto home = home_dir();
  // XDG: a relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    dirs.emplace_back(xdg);
  } else if (home) {
    dirs.push_back(*home / ".config");
  }
  // Added whichever branch ran: XDG_CONFIG_HOME=/cfg gives /cfg first, then this folder under the
  // home.
  if (home) dirs.push_back(*home / ".var" / "app" / "com.obsproject.Studio" / "config");
  return dirs;
}

std::optional<std::filesystem::path> log_dir() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "logs";
}

std::string installation_api_key() {
  return read_api_key("/etc/sorvel-agent/api-key");
}

void on_console_stop(void (*)()) {}

}  // namespace sorvel::platform
