/*
 * Filters and formats the shell's log lines, then hands each to the forwarder if one is set,
 * otherwise to the core log.
 */
#include "shell/page/logging.hpp"

#include "core/log.hpp"

#include <atomic>
#include <string>

namespace sorvel::shell {
namespace {

// Relaxed access is enough, as no other data is published through this value.
std::atomic<LogLevel> g_minimum_level{LogLevel::Info};

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

void init_logging(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  auto opened = sorvel::log::open_file(folder, kLogFileName);
  // Failing to open the file is not fatal; it is reported as a log line itself.
  if (!opened) log(LogLevel::Warn, "no log file: " + opened.error());
}

void set_minimum_level(LogLevel level) {
  g_minimum_level.store(level, std::memory_order_relaxed);
}

namespace {
std::function<void(std::string line)> g_forward;
}

void forward_log_lines(std::function<void(std::string line)> forward) {
  g_forward = std::move(forward);
}

LogLevel minimum_level() {
  return g_minimum_level.load(std::memory_order_relaxed);
}

void log(LogLevel level, std::string_view message) {
  // Relies on the enumerators running from least to most severe: at Info, Debug is dropped.
  if (level < g_minimum_level.load(std::memory_order_relaxed)) return;
  // The log file stamps each line with its local time. Appended piece by piece: GCC 12 at -O3
  // warns wrongly about `"[" + std::string`.
  std::string line;
  line.append("[").append(level_name(level)).append("][shell] ");
  line.append(message);
  if (g_forward) return g_forward(std::move(line));
  // Every level goes out through info, so the severity shows only in the tag.
  sorvel::log::info(line);
}

}  // namespace sorvel::shell
