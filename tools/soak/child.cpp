/*
 * Starts a program with pipes on its standard input and output and follows it to its end. The
 * constructor prepares arguments, environment and descriptors, forks, and leaves a reader thread
 * that copies output to the log and cuts it into lines for the callback. Once the process has been
 * collected, its status is kept, so later signals and waits leave the pid alone. The destructor
 * kills what still runs before it joins the reader.
 */
#include "soak/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace sorvel::soak {

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env,
             std::string log_path, LineHandler on_line) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path);

  // The child's environment: ours, with `env` laid over it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // Built before the fork because allocating is not allowed after it. The pointers refer into
  // env_strings and argv, so neither may change until execve.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec. The child dies with the soak, has its own
    // process group (a terminal's Ctrl-C reaches only the soak), and inherits no descriptor
    // but the three: an inherited socket would keep a connection alive that the soak cuts.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(log_fd, 2);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    // No PATH search: argv[0] must be a usable path. A failed exec appears as exit code 127 in the
    // wait status, not as an exception.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Saved first, since the closes below may overwrite errno.
  const int fork_errno = errno;
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (pid_ < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(log_fd);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(fork_errno));
  }
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];

  reader_ = std::thread([fd = stdout_fd_, log_fd, on_line = std::move(on_line)] {
    std::string pending;
    char buffer[8192];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      [[maybe_unused]] auto w = ::write(log_fd, buffer, static_cast<size_t>(n));
      // Reads need not end at a line end: "ab\ncd" followed by "e\n" gives the lines "ab" and
      // "cde". A last line without a newline reaches the log but not on_line.
      pending.append(buffer, static_cast<size_t>(n));
      std::size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        if (on_line) on_line(pending.substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
    }
    close(log_fd);
  });
}

Child::~Child() {
  if (running()) {
    signal(SIGKILL);
    wait();
  }
  // The reader ends when its pipe reports end of file, so stdout_fd_ is closed only after the
  // join.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

bool Child::write_line(const std::string& line) {
  // Held until the whole line is out, as a pipe may take it in parts and another thread's line
  // could land in between.
  std::lock_guard lock(write_mutex_);
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(stdin_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void Child::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

int Child::wait() {
  if (!reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status_;
}

bool Child::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // This call has collected the process, so its status is kept for a later wait().
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return r == 0;
}

long Child::rss_kb() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace sorvel::soak
