#pragma once
// A child program with its standard input on a pipe and its output on a pipe or in a file
// (POSIX), for the benchmark and the end-to-end tests: start it, write lines, wait for a line
// that matches, read its /proc figures, and end it by its own process id.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace sorvel::bench {

class ChildProcess {
 public:
  // Extra environment entries replace or add to the caller's environment. With an output file
  // the child writes there instead of to a pipe, and waiting polls the file: no thread of ours
  // wakes up for each line the child writes (the benchmark measures the child, not its reader).
  ChildProcess(std::string program, std::vector<std::string> args,
               std::map<std::string, std::string> environment = {},
               std::optional<std::filesystem::path> output_file = std::nullopt);
  ~ChildProcess();  // SIGTERM, then SIGKILL after a grace period; always reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();

  // One line to the child's standard input (a line break is added).
  bool write_line(const std::string& line);
  void close_input();

  // Waits for the first line (stdout and stderr together, in arrival order) that matches and
  // was not taken before; nothing when the bound passes or the child's output ends.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds bound);
  std::vector<std::string> lines() const;  // everything so far

  // Ends the child: the signal, then SIGKILL if it is still there after grace.
  int stop(int signal, std::chrono::milliseconds grace = std::chrono::seconds(5));

  struct Usage {
    long peak_rss_kb = 0;       // VmHWM
    long rss_kb = 0;            // VmRSS
    double cpu_seconds = 0;     // user + system
    long context_switches = 0;  // voluntary + involuntary, all threads
  };
  std::optional<Usage> usage() const;

 private:
  void read_output(int fd);
  void add_output(const char* data, std::size_t size) const;  // mutex_ held
  void poll_file() const;                                     // mutex_ held

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;
  int file_fd_ = -1;  // the output file, read from where the last poll stopped
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  mutable std::string pending_;  // an unfinished last line
  mutable std::vector<std::string> lines_;
  mutable std::vector<bool> taken_;
  bool output_ended_ = false;
  std::optional<int> exit_status_;
};

}  // namespace sorvel::bench
