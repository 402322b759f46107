/*
 * Writes timestamped lines to standard output and, once init_logging() has opened it, to a log
 * file. One mutex guards both outputs, so lines from different threads do not mix. log() also
 * works before init_logging().
 */
#include "shell/logging.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace sorvel::shell {
namespace {

// Compared with <, so it relies on LogLevel listing its values in rising severity.
constexpr LogLevel kMinimumLevel = LogLevel::Info;
constexpr std::uintmax_t kRotateBytes = 1024 * 1024;

std::mutex g_mutex;
std::ofstream g_file;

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

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

void init_logging(const std::filesystem::path& folder) {
  std::lock_guard lock(g_mutex);
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // For a missing file file_size() reports an error and returns the largest value, which exceeds
  // kRotateBytes; the !ec test keeps a first start from renaming nothing.
  const auto path = folder / "sorvel-agent.log";
  // One previous file is kept, so the log never grows without bound.
  if (std::filesystem::file_size(path, ec) > kRotateBytes && !ec)
    std::filesystem::rename(path, folder / "sorvel-agent.log.1", ec);
  g_file.open(path, std::ios::app);
}

void log(LogLevel level, std::string_view message) {
  if (level < kMinimumLevel) return;
  // Built before locking to keep the lock short, so two threads' lines can land in a different
  // order than their timestamps.
  std::string line = "[" + timestamp() + "][" + level_name(level) + "][shell] ";
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(g_mutex);
  std::cout << line << std::flush;
  if (g_file.is_open()) g_file << line << std::flush;
}

}  // namespace sorvel::shell
