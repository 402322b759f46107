#pragma once
// A child process of the soak (POSIX only): its standard input is a pipe the soak writes
// command lines to, its standard output arrives line by line on a callback, and its standard
// error goes to a log file.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::soak {

class Child {
 public:
  using LineHandler = std::function<void(const std::string& line)>;

  // Starts argv[0] with the current environment plus `env`. Lines of standard output go to
  // on_line (on a reader thread of the child); standard output and error are also appended to
  // log_path. Throws std::runtime_error when the program cannot be started.
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string log_path,
        LineHandler on_line = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool write_line(const std::string& line);
  void signal(int sig);
  // Waits for the process to end (after a signal); returns its wait status.
  int wait();
  bool running();
  // Resident set size in kilobytes, from /proc; 0 when it cannot be read.
  long rss_kb() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::mutex write_mutex_;
  std::thread reader_;
};

}  // namespace sorvel::soak
