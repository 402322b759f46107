#pragma once
// Finding obs-websocket's own settings on this computer, so that the user need not copy the
// port and password out of OBS. Read only: OBS's files are never written (tools that rewrite
// them break every other tool the streamer uses).
//
// obs-websocket 5.5 and later keep them in "obs-studio/plugin_config/obs-websocket/config.json"
// under OBS's configuration folder (keys server_enabled, server_port, auth_required,
// server_password); before 5.5 (OBS 28 to 30.1) in OBS's "obs-studio/global.ini", section
// [OBSWebSocket] (ServerEnabled, ServerPort, AuthRequired, ServerPassword). A file counts only
// when it holds all four with the right kinds: the agent does not guess what OBS uses.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::obs {

struct ObsWebSocketSettings {
  bool enabled = false;
  std::uint16_t port = 0;
  bool auth_required = false;
  std::string password;
};

// The file's text as each format reads; nullopt when it is not usable. A UTF-8 BOM is allowed.
std::optional<ObsWebSocketSettings> read_websocket_config_json(std::string_view text);
std::optional<ObsWebSocketSettings> read_global_ini(std::string_view text);

// Far above either file's size (global.ini holds a few kilobytes); a larger one is not OBS's.
inline constexpr std::size_t kMaxObsSettingsFile = 1024 * 1024;

struct ObsSearch {
  // Folders that hold OBS's "obs-studio" folder, the usual place first (platform::
  // obs_config_dirs()).
  std::vector<std::filesystem::path> config_dirs;
  // Shown as "~" in the answer's "source"; none: paths are shown whole.
  std::optional<std::filesystem::path> home;
  std::size_t max_file = kMaxObsSettingsFile;
};

struct FoundObs {
  ObsWebSocketSettings settings;
  std::filesystem::path source;
};

// In each folder in turn: the newer file, then global.ini. A file that is missing, not a
// regular file, larger than max_file, unreadable or not usable counts as not there.
std::optional<FoundObs> find_obs_settings(const ObsSearch& where);

// `path` with the home folder shown as "~" (UTF-8).
std::string shown_path(const std::filesystem::path& path,
                       const std::optional<std::filesystem::path>& home);

// The answer of find_obs: {"found": false}, or {"authRequired", "enabled", "found": true,
// "host": "127.0.0.1", "password", "port", "source"}. Holds the password: never log it.
nlohmann::json find_obs_answer(const std::optional<FoundObs>& found,
                               const std::optional<std::filesystem::path>& home);

}  // namespace sorvel::obs
