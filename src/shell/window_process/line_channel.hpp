#pragma once
// One end of the agent's link with its window process: JSON lines over a socket, read and
// written on the GLib main loop without blocking it. Main thread only.

#include <cstddef>
#include <functional>
#include <string>

namespace sorvel::shell {

class LineChannel {
 public:
  using OnLine = std::function<void(std::string line)>;
  using OnClosed = std::function<void()>;

  // A line longer than this, or more than this waiting to be written, ends the link: the peer
  // is our own process, and one that sends or takes nothing sensible is treated as gone.
  static constexpr std::size_t kMaxLine = 64u << 20;
  static constexpr std::size_t kMaxBacklog = 64u << 20;

  // Takes `fd` (made non-blocking). `on_closed` runs once, when the peer closes its end, the
  // link fails or a bound is passed; not when close() is called. The handlers may close the
  // channel but must not destroy it (defer that to the main loop).
  LineChannel(int fd, OnLine on_line, OnClosed on_closed);
  ~LineChannel();
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  // Queues one line (without its newline); nothing happens once the link is closed.
  void send(std::string line);
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  void read_some();
  void write_some();
  void fail();

  int fd_ = -1;
  unsigned in_watch_ = 0;
  unsigned out_watch_ = 0;
  std::string in_;
  std::string out_;
  OnLine on_line_;
  OnClosed on_closed_;
};

}  // namespace sorvel::shell
