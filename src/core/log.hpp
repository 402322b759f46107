#pragma once
// The agent's one log sink. Diagnostic lines of the agent: "[Area] text", progress to standard
// output, failures to standard error; the window's own lines go the same way. Lines are queued
// whole and written in order by a thread of their own within a moment, several to a write, so a
// relayed request never waits for a terminal or a pipe and lines from several threads never
// interleave. With a log file open, every line also goes to it, in the same order. Never pass a
// token or a password.

#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::log {

void info(std::string_view line);   // standard output
void error(std::string_view line);  // standard error

// A data line on standard output (the headless bridge), serialised with the diagnostics. It is
// not a diagnostic, so it never goes to the log file.
void stdout_line(std::string_view line);

// Writes every queued line now. Call before the process ends other than by returning from main.
void flush();

struct FileOptions {
  std::uintmax_t max_bytes = 1024 * 1024;  // a file that would grow past this is rotated
  int files = 3;                           // the current file and files - 1 older ones
};

// In the file each line begins with the local time it was logged at, to the millisecond, with
// its offset from UTC (ISO 8601) and a space: "2027-01-03T07:22:08.123+01:00 [Relay] connected".
// The standard streams get the lines as they were given.
std::string timestamp_text(std::chrono::system_clock::time_point at);
// The instant a log file's line begins with, if it begins with a timestamp_text and a space.
std::optional<std::chrono::system_clock::time_point> read_timestamp(std::string_view line);

// From now on every diagnostic line is also appended to folder/name. The folder is created and
// made private to the user (0700 on POSIX), as is the file (0600), including ones that an older
// version left readable. Before a write would take the file past max_bytes it becomes name.1
// (name.1 becomes name.2, and so on; the oldest is dropped). On failure lines go to the
// standard streams only.
Result<void> open_file(const std::filesystem::path& folder, const std::string& name,
                       FileOptions options = {});

// Stops copying lines to the file (after writing what is queued) and closes it.
void close_file();

}  // namespace sorvel::log
