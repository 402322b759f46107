#pragma once
// Write gathering for the links of one strand.
//
// Why the layer exists: a burst that the agent relays (32 requests of the service read in one
// go, or their 32 answers from OBS) would otherwise leave as one send call per message (and,
// since the agent is the client side of both links, one more per 4 KiB of masked payload), and
// wake the peer once per message. Gathered, it leaves in one send call per link and wakes the
// peer once; at 32 in flight that carries more than the direct path does. A lone message leaves
// at once.
//
// A CorkStream sits under the WebSocket (and TLS) layer of a client connection. Every write of
// the layers above is copied into the connection's buffer and completes at once; the buffer
// goes to the socket in one write when a reader of the group is about to wait on its socket, or,
// for writes that no read follows, once no reader of the group has buffered frames left (at the
// latest after a bounded number of turns). No writer ever waits here for room: what a
// connection may have waiting is capped by the connection itself (its queue limit counts these
// bytes, `waiting()`), and a peer that takes nothing for the write timeout ends the connection
// (`stalled_since`). A failed or dropped connection discards what waits and fails every later
// write at once, so nothing waits on a closed socket.
//
// No handler is type-erased or stored: a write's handler is posted back at once with its result.
// (An earlier version parked the writer beyond a high-water mark in a
// boost::asio::any_completion_handler and overflowed the stack the first time it did: in Boost
// 1.81 the move assignment of any_completion_handler is written as `any_completion_handler(other)
// .swap(*this)` with `other` an lvalue. The implicitly deleted copy constructor loses overload
// resolution to the forwarding constructor template `any_completion_handler(H&&)` with
// H = any_completion_handler&, which allocates an any_completion_handler_impl<
// any_completion_handler> whose member is constructed from the same lvalue, by the same
// constructor, without end. So every move assignment of an any_completion_handler recurses until
// the stack is gone, whatever it holds; move construction is sound. Reported upstream as asio
// issue 1180. See docs/net.md.)
//
// Every member of a WriteGroup, and the group itself, is used on the one strand of its
// connections.

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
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

struct CorkState {
  std::shared_ptr<WriteGroup> group;
  std::function<void()> flush;  // starts a send of `pending` (set by the stream)
  std::string pending;          // accepted, not yet handed to the socket
  std::string sending;          // handed to the socket, not yet all written
  std::size_t sent = 0;         // of `sending`, taken by the socket
  bool sending_now = false;
  bool dirty = false;          // listed in the group
  bool read_buffered = false;  // a read started that has not needed the socket yet
  error_code failed;           // a failed send, or the connection dropped: every later write fails
  // While a send is in progress: when the socket last took some of it (or when it began).
  // Gathered bytes not yet handed to the socket wait for this strand, not for the peer.
  std::optional<std::chrono::steady_clock::time_point> stalled_since;

  std::size_t waiting() const { return pending.size() + sending.size() - sent; }

  void fail(error_code ec) {
    if (!failed) failed = ec;
    std::string().swap(pending);  // `sending` belongs to the write in flight until it ends
    stalled_since.reset();
  }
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
        [this](auto handler, const Buffers& buffers) { accept(buffers, std::move(handler)); },
        token, buffers);
  }

 private:
  // What one send hands the socket. Windows completes an overlapped send only once the whole of
  // it is taken, so there it goes in slices: the write bound then sees a slow reader's progress.
#ifdef _WIN32
  static constexpr std::size_t kSendSlice = 64 * 1024;
#else
  static constexpr std::size_t kSendSlice = std::numeric_limits<std::size_t>::max();
#endif
  // A buffer that one large message grew is not kept for the life of the connection.
  static constexpr std::size_t kKeptBuffer = 1024 * 1024;

  void bind() {
    if (!state_ || !state_->group) return;
    state_->flush = [this] { flush(); };
  }

  template <class Buffers, class Handler>
  void accept(const Buffers& buffers, Handler handler) {
    auto& s = *state_;
    error_code ec = s.failed;
    std::size_t n = 0;
    if (!ec) {
      n = asio::buffer_size(buffers);
      auto at = s.pending.size();
      s.pending.resize(at + n);
      asio::buffer_copy(asio::buffer(s.pending.data() + at, n), buffers);
      s.group->mark_dirty(state_);
    }
    // The layers above run on this stream's strand; never complete inside the initiation.
    asio::post(get_executor(), asio::append(std::move(handler), ec, n));
  }

  void flush() {
    auto& s = *state_;
    if (s.sending_now || s.pending.empty() || s.failed) return;
    s.sending.swap(s.pending);
    s.sent = 0;
    s.sending_now = true;
    s.stalled_since = std::chrono::steady_clock::now();
    asio::async_write(
        next_, asio::buffer(s.sending),
        [st = state_](error_code ec, std::size_t total) -> std::size_t {
          if (total > st->sent) {
            st->sent = total;
            st->stalled_since = std::chrono::steady_clock::now();
          }
          return ec || total == st->sending.size() ? 0 : kSendSlice;
        },
        [st = state_](error_code ec, std::size_t) {
          st->sending_now = false;
          st->sent = 0;
          st->sending.clear();
          if (st->sending.capacity() > kKeptBuffer) std::string().swap(st->sending);
          st->stalled_since.reset();
          if (ec) st->fail(ec);
          if (!st->pending.empty() && st->flush) st->group->mark_dirty(st);
        });
  }

  Next next_;
  std::shared_ptr<CorkState> state_;
};

}  // namespace detail
}  // namespace sorvel::net
