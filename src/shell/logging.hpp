#pragma once
// The shell's logging facility: its own messages only, level Info and above, to standard
// output and to a log file in the per-user log folder. The agent's diagnostic lines do not
// pass through here.

#include <filesystem>
#include <string_view>

namespace sorvel::shell {

enum class LogLevel { Debug, Info, Warn, Error };

// Opens (appending) `folder`/sorvel-agent.log; without a folder only standard output is used.
void init_logging(const std::filesystem::path& folder);

void log(LogLevel level, std::string_view message);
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
