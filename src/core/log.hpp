#pragma once
// Diagnostic lines of the agent: "[Area] text", progress to standard output, failures to
// standard error. Lines are queued whole and written in order by a thread of their own within a
// moment, several to a write, so a relayed request never waits for a terminal or a pipe and
// lines from several threads never interleave. Never pass a token or a password.

#include <string_view>

namespace sorvel::log {

void info(std::string_view line);   // standard output
void error(std::string_view line);  // standard error

// A data line on standard output (the headless bridge), serialised with the diagnostics.
void stdout_line(std::string_view line);

// Writes every queued line now. Call before the process ends other than by returning from main.
void flush();

}  // namespace sorvel::log
