/*
 * Walks a WebSocket byte stream one state at a time, with all progress held in members so that a
 * frame may be split across calls at any byte. feed gathers a header, decodes it, then consumes
 * the payload and calls frame_done, which counts the frame and passes finished messages to the
 * observer. close_frame is separate and builds bytes to send.
 */
#include "soak/ws_frames.hpp"

#include <algorithm>

namespace sorvel::soak {

std::size_t FrameReader::complete_header_length() const {
  if (header_.size() < 2) return 0;
  const auto b1 = static_cast<unsigned char>(header_[1]);
  const std::size_t len7 = b1 & 0x7f;
  // Bytes 0x81 0xFE give len7 126 with the mask bit set, so 2 + 2 + 4 = 8 bytes are needed; until
  // then the result is 0.
  const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
  return header_.size() >= need ? need : 0;
}

void FrameReader::frame_done() {
  ++frames_;
  if (!observer_) return;
  if (opcode_ >= 8) {  // control frames stand alone, even between fragments
    observer_(opcode_, frame_payload_);
  } else {
    // A continuation has opcode 0 and keeps the first fragment's opcode: "Hel" (1) then "lo" (0,
    // FIN) is reported as 1 with "Hello".
    if (opcode_ != 0) {
      message_opcode_ = opcode_;
      message_.clear();
    }
    message_ += frame_payload_;
    if (fin_) {
      observer_(message_opcode_, message_);
      message_.clear();
    }
  }
  frame_payload_.clear();
}

std::size_t FrameReader::feed(std::string_view bytes, bool stop_at_boundary) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    switch (state_) {
      case State::http: {
        http_tail_ += bytes[i++];
        if (http_tail_.size() > 4) http_tail_.erase(0, http_tail_.size() - 4);
        if (http_tail_ == "\r\n\r\n") state_ = State::header;
        break;
      }
      case State::header: {
        // Checked before a byte is taken, so the next frame's first byte stays with the caller.
        if (stop_at_boundary && header_.empty()) return i;
        header_ += bytes[i++];
        const std::size_t length = complete_header_length();
        if (length == 0) break;
        const auto b0 = static_cast<unsigned char>(header_[0]);
        const auto b1 = static_cast<unsigned char>(header_[1]);
        fin_ = (b0 & 0x80) != 0;
        opcode_ = b0 & 0x0f;
        masked_ = (b1 & 0x80) != 0;
        const std::size_t len7 = b1 & 0x7f;
        std::uint64_t payload = len7;
        std::size_t at = 2;
        if (len7 >= 126) {
          const std::size_t ext = len7 == 126 ? 2 : 8;
          payload = 0;
          for (std::size_t k = 0; k < ext; ++k) {
            // Big-endian: 0x01 0x00 gives 256.
            payload = (payload << 8) | static_cast<unsigned char>(header_[at + k]);
          }
          at += ext;
        }
        if (masked_) std::copy_n(header_.data() + at, 4, mask_);
        header_.clear();
        offset_ = 0;
        remaining_ = payload;
        if (remaining_ > 0) {
          state_ = State::payload;
        } else {
          // An empty frame has no payload byte to finish it, so it ends here.
          frame_done();
        }
        break;
      }
      case State::payload: {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
        if (observer_) {
          for (std::size_t k = 0; k < take; ++k) {
            char c = bytes[i + k];
            // offset_ carries the mask position across calls: after 5 bytes, the next uses
            // mask_[1].
            if (masked_) c = static_cast<char>(c ^ mask_[(offset_ + k) % 4]);
            frame_payload_ += c;
          }
        }
        offset_ += take;
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          state_ = State::header;
          frame_done();
        }
        break;
      }
    }
  }
  return i;
}

std::string close_frame(std::uint16_t code) {
  std::string frame;
  frame += static_cast<char>(0x88);  // FIN + Close
  frame += static_cast<char>(0x02);  // unmasked, two bytes of payload
  // High byte first: 1000 becomes 0x03 0xE8.
  frame += static_cast<char>(code >> 8);
  frame += static_cast<char>(code & 0xff);
  return frame;
}

}  // namespace sorvel::soak
