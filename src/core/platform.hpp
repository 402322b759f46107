#pragma once
// The platform seams of the core. Each platform implements them in its own files under
// core/platform/<os>/; nothing here may pull in POSIX, GLib or <windows.h>.

#include "core/credential_store.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::platform {

inline constexpr std::string_view kAppId = "com.sorvel.agent";

// The per-user data folder of the application (Linux: $XDG_DATA_HOME/com.sorvel.agent, else
// ~/.local/share/com.sorvel.agent; Windows: %APPDATA%\com.sorvel.agent). nullopt when it cannot
// be determined.
std::optional<std::filesystem::path> data_dir();

// The per-user log folder (Linux: "logs" inside the data folder; Windows:
// %LOCALAPPDATA%\com.sorvel.agent\logs). nullopt when it cannot be determined.
std::optional<std::filesystem::path> log_dir();

// Replaces the file's content as one step: a temporary file in the same folder is written,
// flushed to stable storage and renamed over the path, so a crash leaves the old file or the
// new one, never a torn one. Returns the error text on failure.
std::optional<std::string> atomic_replace(const std::filesystem::path& path,
                                          std::string_view content);

// The user's credential store (Linux: Secret Service via libsecret; Windows: Credential Manager).
std::shared_ptr<CredentialStore> system_credential_store();

// The installation's relay API key, or "" when none is configured or it is invalid (a line
// says why; never the value). Linux: the file /etc/sorvel-agent/api-key; Windows: the registry
// value HKLM\SOFTWARE\Sorvel\Agent\ApiKey.
std::string installation_api_key();

// Windows: Ctrl+C, Ctrl+Break and closing the console call `stop` (on a thread of the
// system's). Elsewhere nothing: SIGINT and SIGTERM are handled through Asio.
void on_console_stop(void (*stop)());

}  // namespace sorvel::platform
