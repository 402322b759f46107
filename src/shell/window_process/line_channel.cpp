/*
 * Carries newline-ended text both ways over one socket, driven by GLib watches. Input gathers in
 * `in_` until read_some can cut whole lines for `on_line_`; output waits in `out_`, and write_some
 * sends what the socket takes and arms a second watch for the rest. Errors, the peer's end and
 * passed bounds meet in fail, which closes and reports.
 */
#include "shell/window_process/line_channel.hpp"

#include <glib-unix.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sorvel::shell {

LineChannel::LineChannel(int fd, OnLine on_line, OnClosed on_closed)
    : fd_(fd), on_line_(std::move(on_line)), on_closed_(std::move(on_closed)) {
  // On a blocking socket, the read that follows one of exactly 65536 bytes could stall the main
  // loop.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  in_watch_ = g_unix_fd_add(
      fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<LineChannel*>(data);
        self->read_some();
        return G_SOURCE_CONTINUE;
      },
      this);
}

LineChannel::~LineChannel() {
  close();
}

void LineChannel::close() {
  // The watches go before the descriptor, so GLib never polls a closed or reused number.
  if (in_watch_) g_source_remove(std::exchange(in_watch_, 0));
  if (out_watch_) g_source_remove(std::exchange(out_watch_, 0));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  in_.clear();
  out_.clear();
}

void LineChannel::fail() {
  if (fd_ < 0) return;
  // Closed first, so the handler sees is_open() false and a second fail returns early.
  close();
  if (on_closed_) on_closed_();
}

void LineChannel::send(std::string line) {
  if (fd_ < 0) return;
  if (out_.size() + line.size() + 1 > kMaxBacklog) return fail();
  out_.append(line).push_back('\n');
  write_some();
}

void LineChannel::write_some() {
  while (fd_ >= 0 && !out_.empty()) {
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!out_watch_)
        out_watch_ = g_unix_fd_add(
            fd_, G_IO_OUT,
            +[](gint, GIOCondition, gpointer data) -> gboolean {
              auto* self = static_cast<LineChannel*>(data);
              // Cleared first: write_some may need to arm a new watch, and close must not remove
              // this one, which ends by its return value.
              self->out_watch_ = 0;
              self->write_some();
              return G_SOURCE_REMOVE;
            },
            this);
      return;
    }
    return fail();
  }
}

void LineChannel::read_some() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n == 0) return fail();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return fail();
    }
    in_.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  std::size_t start = 0;
  for (std::size_t end; fd_ >= 0 && (end = in_.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = in_.substr(start, end - start);
    on_line_(std::move(line));
    // Closed by the handler: the rest of the input goes with it.
    if (fd_ < 0) return;
  }
  // Only the unfinished tail stays: "a\nb\nc" hands out a and b, leaves `start` at 4 and keeps c.
  in_.erase(0, start);
  if (in_.size() > kMaxLine) fail();
}

}  // namespace sorvel::shell
