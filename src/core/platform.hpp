#pragma once
// The platform seams of the core. Each platform implements them in its own files under
// core/platform/<os>/; nothing here may pull in POSIX, GLib or <windows.h>.

#include "core/credential_store.hpp"
#include "sorvel/identity.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::platform {

inline constexpr std::string_view kAppId = identity::kAppId;

// The per-user data folder of the application (Linux: $XDG_DATA_HOME/com.sorvel.agent, else
// ~/.local/share/com.sorvel.agent; Windows: %APPDATA%\com.sorvel.agent). nullopt when it cannot
// be determined.
std::optional<std::filesystem::path> data_dir();

// The per-user log folder (Linux: "logs" inside the data folder; Windows:
// %LOCALAPPDATA%\com.sorvel.agent\logs). nullopt when it cannot be determined.
std::optional<std::filesystem::path> log_dir();

// The user's home folder (Linux: $HOME, else the password database; Windows: the profile
// folder). nullopt when it cannot be determined.
std::optional<std::filesystem::path> home_dir();

// The folders that hold OBS Studio's per-user "obs-studio" folder, the usual place first.
// Linux: $XDG_CONFIG_HOME (else ~/.config), then the Flatpak build's
// ~/.var/app/com.obsproject.Studio/config; Windows: %APPDATA%. Empty when none can be told.
std::vector<std::filesystem::path> obs_config_dirs();

// How long atomic_replace waits for another process's write to the same file to end.
inline constexpr std::chrono::milliseconds kReplaceLockWait{10000};

// Replaces the file's content as one step: a temporary file with a name of its own in the same
// folder is written, flushed to stable storage and renamed over the path, so a crash leaves the
// old file or the new one, never a torn one. Two processes writing the same path (the window and
// the headless runner on one data folder) take turns: the rename happens under an advisory lock
// on "<path>.lock", waited for at most lock_wait. Returns the error text on failure.
std::optional<std::string> atomic_replace(const std::filesystem::path& path,
                                          std::string_view content,
                                          std::chrono::milliseconds lock_wait = kReplaceLockWait);

// The error text of atomic_replace when another process held the lock for all of lock_wait.
inline constexpr std::string_view kReplaceLockBusy = "the file is being written by another process";

// The user's credential store (Linux: Secret Service via libsecret; Windows: Credential Manager).
std::shared_ptr<CredentialStore> system_credential_store();

// The installation's relay API key, or "" when none is configured or it is invalid (a line
// says why; never the value). Linux: the file /etc/sorvel-agent/api-key; Windows: the registry
// value HKLM\SOFTWARE\Sorvel\Agent\ApiKey.
std::string installation_api_key();

// Fills `out` from the operating system's cryptographic random source (Linux: getrandom;
// Windows: BCryptGenRandom). Throws only if that source fails, which a running system's never
// does. Used directly rather than through OpenSSL: its generator would cost the relay path a
// system call per draw and a few MB of resident library pages.
void random_bytes(std::span<unsigned char> out);

// Windows: Ctrl+C, Ctrl+Break and closing the console call `stop` (on a thread of the
// system's). Elsewhere nothing: SIGINT and SIGTERM are handled through Asio.
void on_console_stop(void (*stop)());

}  // namespace sorvel::platform
