/*
 * Runs a child program with a pipe on its stdin and its stdout and stderr gathered into lines that
 * callers can wait for. Output arrives either through a pipe, drained by a reader thread that
 * wakes waiters, or through a file, read whenever a caller asks for lines. Both ways end in
 * add_output, which fills lines_ and the parallel taken_ under mutex_. Resource use is read from
 * /proc while the process entry exists.
 */
#include "bench/child_process.hpp"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sorvel::bench {

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args,
                           std::map<std::string, std::string> environment,
                           std::optional<std::filesystem::path> output_file) {
  // Writing to a closed pipe then fails with an error, which write_line turns into false. The
  // setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);  // a child that is gone must not take us with it
  int in[2], out[2];
  // The child keeps only the dup2 copies made below. If it inherited in[1], it would hold its own
  // stdin open and never see the end of input after close_input.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (output_file) {
    // Two separate opens give the reader its own offset, starting at 0 whatever the child writes.
    // The writing open comes first because it creates or empties the file.
    out[1] =
        ::open(output_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    out[0] = ::open(output_file->c_str(), O_RDONLY | O_CLOEXEC);
    if (out[0] < 0 || out[1] < 0) throw std::runtime_error("cannot open " + output_file->string());
  } else if (pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argv_text, which must not grow or change from here until the
  // spawn; envp relies on env_text in the same way.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // An inherited variable that the caller overrides is left out, so its name appears once:
    // "PATH=/bin" is looked up as "PATH".
    if (!environment.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The error comes back as the result, not in errno. The program is taken as a path, without a
  // search through PATH.
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  stdin_fd_ = in[1];
  if (output_file) {
    file_fd_ = out[0];
  } else {
    // The thread owns this descriptor and closes it when the output ends.
    reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
  }
}

ChildProcess::~ChildProcess() {
  // Stopping comes before the join, because the reader ends only once the write end of the output
  // pipe is closed.
  stop(SIGTERM);
  close_input();
  if (reader_.joinable()) reader_.join();
  if (file_fd_ >= 0) ::close(file_fd_);
}

// The caller holds mutex_. An unfinished line waits in pending_ for the next piece: "ab\ncd" adds
// "ab" and keeps "cd".
void ChildProcess::add_output(const char* data, std::size_t size) const {
  pending_.append(data, size);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    lines_.push_back(pending_.substr(start, end - start));
    taken_.push_back(false);
  }
  pending_.erase(0, start);
}

void ChildProcess::read_output(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    add_output(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // A last line without a newline still counts, and is added before waiters can see output_ended_.
  if (!pending_.empty()) {
    lines_.push_back(pending_);
    taken_.push_back(false);
    pending_.clear();
  }
  output_ended_ = true;
  changed_.notify_all();
}

void ChildProcess::poll_file() const {
  if (file_fd_ < 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(file_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Reaching the end of the file is not final: the next call goes on from the same offset.
    if (n <= 0) return;
    add_output(buffer, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::running() {
  if (exit_status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // A child can be reaped only once, so its status is kept for later calls.
    exit_status_ = status;
    return false;
  }
  return true;
}

bool ChildProcess::write_line(const std::string& line) {
  if (stdin_fd_ < 0) return false;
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

void ChildProcess::close_input() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// Each line is handed out once, but lines passed over stay available to later calls. match runs
// with mutex_ held and so holds up the reader.
std::optional<std::string> ChildProcess::wait_line(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mutex_);
  std::size_t checked = 0;
  for (;;) {
    poll_file();
    for (; checked < lines_.size(); ++checked) {
      if (!taken_[checked] && match(lines_[checked])) {
        taken_[checked] = true;
        return lines_[checked];
      }
    }
    if (output_ended_) return std::nullopt;
    if (file_fd_ >= 0) {
      // A file has no end of output to wait for: poll until the bound.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    } else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
               checked == lines_.size()) {
      // Lines that arrived together with the timeout get one more scan before giving up.
      return std::nullopt;
    }
  }
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(mutex_);
  poll_file();
  return lines_;
}

// Returns the raw wait status: exit code 1 gives 256, death by SIGTERM 15.
int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (!running()) return exit_status_.value_or(0);
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exit_status_ = status;
  }
  return exit_status_.value_or(0);
}

std::optional<ChildProcess::Usage> ChildProcess::usage() const {
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::ifstream status(proc + "/status");
  if (!status) return std::nullopt;
  Usage usage;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmHWM:") usage.peak_rss_kb = value;
    if (key == "VmRSS:") usage.rss_kb = value;
  }
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start at the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() > 12) {  // utime and stime are fields 14 and 15 of the whole line
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // fields[0] is field 3 of the line, so index 11 is field 14. At 100 ticks a second, 250 + 50
    // ticks make 3 seconds.
    usage.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  }
  std::error_code ec;
  // The process's own status file counts switches of the main thread only, hence the sum over its
  // current threads.
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::ifstream task_status(task.path() / "status");
    for (std::string line; std::getline(task_status, line);) {
      std::istringstream fields(line);
      std::string key;
      long value = 0;
      fields >> key >> value;
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        usage.context_switches += value;
      }
    }
  }
  return usage;
}

}  // namespace sorvel::bench
