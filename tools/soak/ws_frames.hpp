#pragma once
// Follows one direction of a WebSocket byte stream (after the HTTP upgrade) to know where frames
// begin, so the fault proxy can slip a Close frame in between two frames, and to hand complete
// messages to an observer (masked client frames are unmasked, fragments joined).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sorvel::soak {

class FrameReader {
 public:
  // opcode: 1 text, 2 binary, 8 close, 9 ping, 10 pong; payload unmasked and whole.
  using Observer = std::function<void(int opcode, std::string_view payload)>;

  // skip_http: the stream starts with an HTTP message that ends with an empty line.
  explicit FrameReader(bool skip_http = true, Observer observer = {})
      : state_(skip_http ? State::http : State::header), observer_(std::move(observer)) {}

  // Takes bytes in stream order; returns how many it took. With stop_at_boundary it stops at
  // the first frame boundary it reaches (returning 0 when it is at one already).
  std::size_t feed(std::string_view bytes, bool stop_at_boundary = false);

  // True between two frames (not inside the HTTP message, a frame header or a payload).
  bool at_boundary() const { return state_ == State::header && header_.empty(); }
  std::uint64_t frames() const { return frames_; }

 private:
  enum class State { http, header, payload };
  std::size_t complete_header_length() const;
  void frame_done();

  State state_;
  Observer observer_;
  std::string http_tail_;  // the last bytes of the HTTP message, to find "\r\n\r\n"
  std::string header_;     // the current frame header so far
  std::uint64_t remaining_ = 0;
  std::uint64_t frames_ = 0;
  // The current frame and message, kept only with an observer.
  int opcode_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  unsigned char mask_[4] = {};
  std::uint64_t offset_ = 0;  // of the payload byte being read, for unmasking
  int message_opcode_ = 0;
  std::string frame_payload_;
  std::string message_;
};

// A server-to-client Close frame (unmasked) with a status code.
std::string close_frame(std::uint16_t code);

}  // namespace sorvel::soak
