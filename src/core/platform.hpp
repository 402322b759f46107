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
// ~/.local/share/com.sorvel.agent). nullopt when it cannot be determined.
std::optional<std::filesystem::path> data_dir();

// The log folder: "logs" inside the data folder.
inline std::filesystem::path log_dir(const std::filesystem::path& data) {
  return data / "logs";
}

// Replaces the file's content as one step: a temporary file in the same folder is written,
// flushed to stable storage and renamed over the path, so a crash leaves the old file or the
// new one, never a torn one. Returns the error text on failure.
std::optional<std::string> atomic_replace(const std::filesystem::path& path,
                                          std::string_view content);

// The user's credential store (Linux: Secret Service via libsecret).
std::shared_ptr<CredentialStore> system_credential_store();

// Where the installation keeps its relay API key (Linux: /etc/sorvel-agent/api-key).
std::filesystem::path installation_api_key_path();

}  // namespace sorvel::platform
