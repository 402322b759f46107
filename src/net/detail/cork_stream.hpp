#pragma once
// Write coalescing for the links of one strand. A CorkStream sits under the WebSocket (and TLS)
// layer of a connection and takes its writes into a buffer; the buffer goes to the socket when a
// reader of the group is about to wait on its socket, or once no reader of the group has
// buffered frames left to hand out. A burst of relayed messages then leaves in one send call and
// wakes the peer once, instead of once per message; a lone message leaves at once.
//
// Every member of a WriteGroup, and the group itself, is used on the one strand of its
// connections.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorvel::net {

class WriteGroup;

namespace detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Beyond this many bytes waiting behind a send in progress, writers wait for the send: memory
// stays bounded when the peer stops reading, and the connection's own queue limit applies.
constexpr std::size_t kCorkHighWater = 256 * 1024;

struct CorkState {
  std::shared_ptr<WriteGroup> group;
  std::function<void()> flush;  // starts a send of `pending` (set by the stream)
  std::string pending;          // accepted, not yet handed to the socket
  std::string sending;          // handed to the socket, not yet written
  bool sending_now = false;
  bool dirty = false;          // listed in the group
  bool read_buffered = false;  // a read started that has not needed the socket yet
  error_code failed;           // a failed send fails every later write
  std::optional<std::chrono::steady_clock::time_point> busy_since;  // oldest unsent byte
  asio::any_completion_handler<void()> parked;                      // a writer waiting for room
};

}  // namespace detail

class WriteGroup : public std::enable_shared_from_this<WriteGroup> {
 public:
  explicit WriteGroup(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

  void mark_dirty(const std::shared_ptr<detail::CorkState>& s) {
    if (!s->dirty) {
      s->dirty = true;
      dirty_.push_back(s);
    }
    if (!scheduled_) schedule();
  }

  // A reader of the group starts a read / its read needed the socket or ended.
  void read_started(detail::CorkState& s) {
    if (!s.read_buffered) {
      s.read_buffered = true;
      ++buffered_reads_;
    }
  }
  void read_settled(detail::CorkState& s) {
    if (s.read_buffered) {
      s.read_buffered = false;
      --buffered_reads_;
    }
  }

  void flush_all() {
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (auto& weak : dirty) {
      if (auto s = weak.lock()) {
        s->dirty = false;
        if (s->flush) s->flush();
      }
    }
  }

 private:
  // The fallback for writes that no read follows: after every reader of the group has handed
  // out what it had buffered, and at the latest after a bounded number of turns, so that
  // nothing waits on a reader that does not come back.
  void schedule(int turns = 0) {
    scheduled_ = true;
    boost::asio::post(strand_, [me = shared_from_this(), turns] {
      me->scheduled_ = false;
      if (me->dirty_.empty()) return;
      if (me->buffered_reads_ > 0 && turns < kMaxDeferrals) return me->schedule(turns + 1);
      me->flush_all();
    });
  }

  static constexpr int kMaxDeferrals = 256;

  boost::asio::any_io_executor strand_;
  std::vector<std::weak_ptr<detail::CorkState>> dirty_;
  int buffered_reads_ = 0;
  bool scheduled_ = false;
};

namespace detail {

template <class Next>
class CorkStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using lowest_layer_type = std::remove_reference_t<decltype(std::declval<Next&>().socket())>;

  CorkStream(Next next, std::shared_ptr<WriteGroup> group)
      : next_(std::move(next)), state_(std::make_shared<CorkState>()) {
    state_->group = std::move(group);
    bind();
  }
  CorkStream(CorkStream&& other) noexcept
      : next_(std::move(other.next_)), state_(std::move(other.state_)) {
    bind();
  }
  CorkStream& operator=(CorkStream&&) = delete;
  ~CorkStream() {
    if (state_) state_->flush = nullptr;
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  CorkState* state() { return state_->group ? state_.get() : nullptr; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (auto& g = state_->group) {
      // This reader has nothing buffered left and waits on its socket: what the group has
      // gathered goes out now.
      g->read_settled(*state_);
      g->flush_all();
    }
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (!state_->group) return next_.async_write_some(buffers, std::forward<Token>(token));
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          accept(buffers,
                 asio::any_completion_handler<void(error_code, std::size_t)>(std::move(handler)));
        },
        token, buffers);
  }

 private:
  using WriteHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

  void bind() {
    if (!state_ || !state_->group) return;
    state_->flush = [this] { flush(); };
  }

  template <class Buffers>
  void accept(const Buffers& buffers, WriteHandler handler) {
    auto& s = *state_;
    if (!s.failed && s.sending_now && s.pending.size() >= kCorkHighWater) {
      s.parked = [this, buffers, handler = std::move(handler)]() mutable {
        accept(buffers, std::move(handler));
      };
      return;
    }
    error_code ec = s.failed;
    std::size_t n = 0;
    if (!ec) {
      n = asio::buffer_size(buffers);
      auto at = s.pending.size();
      s.pending.resize(at + n);
      asio::buffer_copy(asio::buffer(s.pending.data() + at, n), buffers);
      if (!s.busy_since) s.busy_since = std::chrono::steady_clock::now();
      s.group->mark_dirty(state_);
    }
    // The layers above run on this stream's strand; never complete inside the initiation.
    asio::post(get_executor(),
               [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  void flush() {
    auto& s = *state_;
    if (s.sending_now || s.pending.empty() || s.failed) return;
    s.sending.swap(s.pending);
    s.sending_now = true;
    asio::async_write(next_, asio::buffer(s.sending), [st = state_](error_code ec, std::size_t) {
      st->sending_now = false;
      st->sending.clear();
      if (ec) st->failed = ec;
      if (st->pending.empty()) st->busy_since.reset();
      if (st->parked) {
        auto parked = std::move(st->parked);
        parked();
      }
      if (!st->pending.empty() && st->flush) st->group->mark_dirty(st);
    });
  }

  Next next_;
  std::shared_ptr<CorkState> state_;
};

}  // namespace detail
}  // namespace sorvel::net
