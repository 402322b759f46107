#pragma once
// Diagnostic lines of the agent: "[Area] text", progress to standard output, failures to
// standard error. Each line is written whole and flushed, so lines from several threads (and
// the headless runner's bridge lines) never interleave. Never pass a token or a password.

#include <string_view>

namespace sorvel::log {

void info(std::string_view line);   // standard output
void error(std::string_view line);  // standard error

// A data line on standard output (the headless bridge), serialised with the diagnostics.
void stdout_line(std::string_view line);

}  // namespace sorvel::log
