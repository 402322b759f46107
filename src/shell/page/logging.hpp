#pragma once
// The shell's logging facility: its own messages, level Info and above, through the agent's one
// log sink (core/log.hpp) to standard output and, once init_logging has opened it, the log file
// in the per-user log folder, which the agent's own lines share.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace sorvel::shell {

enum class LogLevel { Debug, Info, Warn, Error };

inline constexpr const char* kLogFileName = "sorvel-agent.log";

// Opens (appending) `folder`/sorvel-agent.log, private to the user and rotated at 1 MiB with
// two older files kept; without a folder only the standard streams are used.
void init_logging(const std::filesystem::path& folder);

// Info unless changed; tests that watch the per-event lines ask for Debug.
void set_minimum_level(LogLevel level);
LogLevel minimum_level();

// Hands every written line (already formatted) to `forward` instead of the log sink: the window
// process's lines go to the agent's log. Set before any other thread logs.
void forward_log_lines(std::function<void(std::string line)> forward);

void log(LogLevel level, std::string_view message);
inline void log_debug(std::string_view m) {
  log(LogLevel::Debug, m);
}
inline void log_info(std::string_view m) {
  log(LogLevel::Info, m);
}
inline void log_warn(std::string_view m) {
  log(LogLevel::Warn, m);
}
inline void log_error(std::string_view m) {
  log(LogLevel::Error, m);
}

}  // namespace sorvel::shell
