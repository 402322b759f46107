#pragma once
// Shared by the WebSocket translation units: the Beast connection behind WsConnection, for the
// client's and the server's stream types (two units, so that neither object file outgrows
// mingw's assembler).

#include "core/codes.hpp"
#include "net/detail/beast_connection.hpp"
#include "net/detail/cork_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <deque>

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
// clang-format on
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif
#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace sorvel::net {
namespace detail {

namespace websocket = beast::websocket;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// TCP keep-alive. Windows takes idle time and interval through SIO_KEEPALIVE_VALS (which every
// version and Wine know); the probe count is a separate option of newer versions, set when it
// exists. Failures leave the socket as it was: keep-alive is a help, not a condition.
#ifdef _WIN32
constexpr int kTcpKeepCount = 16;  // TCP_KEEPCNT, missing from mingw's headers
#endif

// Options that a connection applies after its handshake.
struct ConnectionLimits {
  std::optional<Clock::duration> write_timeout;
  std::size_t max_queued_bytes = SIZE_MAX;
};

// The client side's layers: a CorkStream over the TCP stream, under TLS when there is TLS.
// Named classes rather than aliases: every composed operation's type names them, and the full
// template names make an object file larger than mingw's assembler can write.
class ClientTcp : public CorkStream<beast::tcp_stream> {
 public:
  using CorkStream::CorkStream;
};
class ClientTls : public asio::ssl::stream<ClientTcp> {
 public:
  using stream::stream;
};

// Beast finds a stream's teardown by its exact type.
template <class Handler>
void async_teardown(beast::role_type role, ClientTcp& stream, Handler&& handler) {
  using boost::beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
template <class Handler>
void async_teardown(beast::role_type role, ClientTls& stream, Handler&& handler) {
  boost::beast::async_teardown(role, static_cast<asio::ssl::stream<ClientTcp>&>(stream),
                               std::forward<Handler>(handler));
}

inline CorkState* cork_of(beast::tcp_stream&) {
  return nullptr;
}
inline CorkState* cork_of(TlsStream&) {
  return nullptr;
}
inline CorkState* cork_of(ClientTcp& s) {
  return s.state();
}
inline CorkState* cork_of(ClientTls& s) {
  return s.next_layer().state();
}

template <class NextLayer>
class BeastConnection final : public WsConnection {
 public:
  using Stream = websocket::stream<NextLayer>;

  BeastConnection(Stream ws, std::shared_ptr<asio::ssl::context> tls, ConnectionLimits limits = {})
      : ws_(std::move(ws)),
        tls_(std::move(tls)),
        limits_(limits),
        write_gate_(ws_.get_executor()),
        read_timer_(ws_.get_executor()),
        watchdog_(ws_.get_executor()) {
    write_gate_.expires_at(Clock::time_point::max());
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (observer_ && kind != websocket::frame_type::close) {
        observer_(kind == websocket::frame_type::ping ? Control::ping : Control::pong,
                  std::string_view(payload.data(), payload.size()));
      }
    });
  }

  asio::awaitable<Frame> read(std::optional<Clock::time_point> deadline) override {
    auto me = self();
    auto caller = co_await asio::this_coro::executor;
    if (caller == me->ws_.get_executor()) {
      Frame frame = co_await do_read(me, deadline);
      co_return frame;
    }
    Frame frame =
        co_await asio::co_spawn(me->ws_.get_executor(), do_read(me, deadline), asio::use_awaitable);
    co_return frame;
  }

  asio::awaitable<error_code> write_text(std::string text) override {
    co_return co_await on_strand(do_write(self(), std::move(text), false));
  }

  asio::awaitable<error_code> write_binary(std::string data) override {
    co_return co_await on_strand(do_write(self(), std::move(data), true));
  }

  asio::awaitable<error_code> ping(std::string payload) override {
    co_return co_await on_strand(do_ping(self(), std::move(payload)));
  }

  asio::awaitable<error_code> close(std::optional<std::uint16_t> code,
                                    std::string reason) override {
    co_return co_await on_strand(do_close(self(), code, std::move(reason)));
  }

  void drop() override {
    asio::dispatch(ws_.get_executor(), [me = self()] { me->drop_now(); });
  }

  void observe_control(std::function<void(Control, std::string_view)> fn) override {
    asio::dispatch(ws_.get_executor(),
                   [me = self(), fn = std::move(fn)]() mutable { me->observer_ = std::move(fn); });
  }

  void send_text(std::string text) override {
    if (dropped_) return;
    queued_bytes_ += text.size();
    if (backlog_bytes() > limits_.max_queued_bytes) {
      drop_error_ = LinkError::queue_full;
      drop_now();
      return;
    }
    outbox_.push_back(std::move(text));
    if (!writing_) pump();
  }

  // A message Beast is writing may count twice for a moment: the cap errs on the safe side.
  std::size_t backlog_bytes() override {
    auto* cork = cork_of(ws_.next_layer());
    return queued_bytes_ + (cork ? cork->waiting() : 0);
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

 private:
  std::shared_ptr<BeastConnection> self() {
    return std::static_pointer_cast<BeastConnection>(shared_from_this());
  }

  // Runs op in place when the caller is on the connection's strand, else there.
  asio::awaitable<error_code> on_strand(asio::awaitable<error_code> op) {
    auto me = self();
    auto caller = co_await asio::this_coro::executor;
    if (caller == me->ws_.get_executor()) {
      error_code ec = co_await std::move(op);
      co_return ec;
    }
    error_code ec =
        co_await asio::co_spawn(me->ws_.get_executor(), std::move(op), asio::use_awaitable);
    co_return ec;
  }

  void drop_now() {
    dropped_ = true;
    // What waits to be gathered is given up now; later writes fail at once.
    if (auto* cork = cork_of(ws_.next_layer())) cork->fail(asio::error::operation_aborted);
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // Cancelled first: under Wine, closing a socket does not end the operations pending on it.
    socket.cancel(ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    watchdog_.cancel();
  }

  // send_text's queue: one Beast write at a time, each started from the last one's completion,
  // so queued messages cost no coroutine and no hand-over of their own.
  void pump() {
    writing_ = true;
    ws_.text(true);
    write_started();
    ws_.async_write(asio::buffer(outbox_.front()),
                    [me = self()](error_code ec, std::size_t) { me->written(ec); });
  }

  void written(error_code ec) {
    write_finished();
    queued_bytes_ -= outbox_.front().size();
    outbox_.pop_front();
    if (ec) {
      drop_now();
      queued_bytes_ = 0;
      outbox_.clear();
    }
    if (!outbox_.empty()) return pump();
    release_write();
  }

  // One timer per connection watches the write in progress; it is armed at most once at a time,
  // so a stream of quick writes costs no timer operation each.
  void write_started() {
    if (!limits_.write_timeout) return;
    write_began_ = Clock::now();
    if (!watchdog_armed_) arm_watchdog(*write_began_ + *limits_.write_timeout);
  }
  void write_finished() { write_began_.reset(); }

  // Since when the peer has taken none of the bytes handed to the socket for it. Under a cork,
  // Beast's writes never wait for the peer (only, on a busy strand, for their turns): what counts
  // is the send in progress.
  std::optional<Clock::time_point> busy_since() {
    if (auto* cork = cork_of(ws_.next_layer())) return cork->stalled_since;
    return write_began_;
  }

  void arm_watchdog(Clock::time_point at) {
    watchdog_armed_ = true;
    watchdog_.expires_at(at);
    watchdog_.async_wait([weak = std::weak_ptr(self())](error_code ec) {
      auto me = weak.lock();
      if (!me) return;
      me->watchdog_armed_ = false;
      if (ec || me->dropped_) return;
      auto since = me->busy_since();
      if (!since) {
        // Nothing in the socket's hands; what still waits is handed to it on a later turn.
        me->last_unsent_.reset();
        if (me->backlog_bytes() > 0) me->arm_watchdog(Clock::now() + *me->limits_.write_timeout);
        return;
      }
      auto due = *since + *me->limits_.write_timeout;
      if (Clock::now() < due) return me->arm_watchdog(due);
      // A full send buffer takes our next write only once a good part of it has drained, which
      // takes longer than the bound for a slow reader. Where the kernel says how much it still
      // holds, a peer that drained some since the last look is not stalled.
      auto unsent = me->kernel_unsent();
      if (unsent && *unsent > 0 && unsent != me->last_unsent_) {
        me->last_unsent_ = unsent;
        return me->arm_watchdog(Clock::now() + *me->limits_.write_timeout);
      }
      me->drop_error_ = LinkError::write_stalled;
      me->drop_now();
    });
  }

  // Bytes the kernel holds for the peer, not yet acknowledged; empty where it does not say.
  std::optional<std::size_t> kernel_unsent() {
#ifdef __linux__
    int n = 0;
    if (::ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &n) == 0) {
      return static_cast<std::size_t>(n);
    }
#endif
    return std::nullopt;
  }

  static asio::awaitable<Frame> do_read(std::shared_ptr<BeastConnection> me,
                                        std::optional<Clock::time_point> deadline) {
    // The flag lives beyond this frame: a timer handler already queued must see it settled.
    struct Watch {
      bool done = false;
      bool timed_out = false;
    };
    std::shared_ptr<Watch> watch;
    if (deadline) {
      watch = std::make_shared<Watch>();
      me->read_timer_.expires_at(*deadline);
      me->read_timer_.async_wait([weak = std::weak_ptr(me), watch](error_code ec) {
        auto conn = weak.lock();
        if (ec || !conn || watch->done) return;
        watch->timed_out = true;
        conn->drop_now();
      });
    }
    auto& buffer = me->buffer_;
    auto* cork = cork_of(me->ws_.next_layer());
    if (cork) cork->group->read_started(*cork);
    auto [ec, n] = co_await me->ws_.async_read(buffer, use_tuple);
    (void)n;
    if (cork) cork->group->read_settled(*cork);
    bool timed_out = false;
    if (watch) {
      watch->done = true;
      me->read_timer_.cancel();
      timed_out = watch->timed_out;
    }
    Frame frame;
    if (timed_out) {
      frame.kind = Frame::Kind::error;
      frame.error = asio::error::timed_out;
    } else if (ec && me->drop_error_) {
      frame.kind = Frame::Kind::error;
      frame.error = me->drop_error_;
    } else if (!ec) {
      frame.kind = me->ws_.got_text() ? Frame::Kind::text : Frame::Kind::binary;
      auto data = buffer.cdata();
      frame.data.assign(static_cast<const char*>(data.data()), data.size());
    } else if (ec == websocket::error::closed) {
      frame.kind = Frame::Kind::close;
      // Beast keeps "no status code" as 0; on the wire that is 1005 (RFC 6455, 7.1.5).
      auto code = me->ws_.reason().code;
      frame.close_code =
          code == websocket::close_code::none ? sorvel::code(CloseCode::no_status) : code;
      frame.data = std::string(me->ws_.reason().reason.data(), me->ws_.reason().reason.size());
    } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
               ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
      frame.kind = Frame::Kind::end;
      frame.error = ec;
    } else {
      frame.kind = Frame::Kind::error;
      frame.error = ec;
    }
    buffer.consume(buffer.size());
    // One large message must not keep its memory for the life of the connection.
    if (buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
    co_return frame;
  }

  // Beast allows one write at a time; the gate queues the awaitable writes on the strand behind
  // the write in progress and behind send_text's queue.
  asio::awaitable<void> acquire_write() {
    while (writing_) {
      error_code ignored;
      co_await write_gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    writing_ = true;
  }

  void release_write() {
    if (!outbox_.empty()) return pump();
    writing_ = false;
    write_gate_.cancel();
  }

  static asio::awaitable<error_code> do_write(std::shared_ptr<BeastConnection> me, std::string data,
                                              bool binary) {
    co_await me->acquire_write();
    me->ws_.binary(binary);
    me->write_started();
    auto [ec, n] = co_await me->ws_.async_write(asio::buffer(data), use_tuple);
    (void)n;
    me->write_finished();
    me->release_write();
    co_return ec;
  }

  static asio::awaitable<error_code> do_ping(std::shared_ptr<BeastConnection> me,
                                             std::string payload) {
    co_await me->acquire_write();
    websocket::ping_data data;
    data.assign(payload.data(), std::min(payload.size(), data.max_size()));
    auto [ec] = co_await me->ws_.async_ping(data, use_tuple);
    me->release_write();
    co_return ec;
  }

  static asio::awaitable<error_code> do_close(std::shared_ptr<BeastConnection> me,
                                              std::optional<std::uint16_t> code,
                                              std::string reason) {
    co_await me->acquire_write();
    websocket::close_reason why;
    if (code) {
      why.code = *code;
      why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
    }
    auto [ec] = co_await me->ws_.async_close(why, use_tuple);
    me->release_write();
    co_return ec;
  }

  static constexpr std::size_t kKeptReadBuffer = 1024 * 1024;

  Stream ws_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the SSL state of ws_
  ConnectionLimits limits_;
  asio::steady_timer write_gate_;
  asio::steady_timer read_timer_;
  asio::steady_timer watchdog_;
  beast::flat_buffer buffer_;
  bool writing_ = false;
  bool dropped_ = false;
  bool watchdog_armed_ = false;
  std::optional<std::size_t> last_unsent_;  // at the watchdog's last look past the bound
  std::optional<Clock::time_point> write_began_;
  std::deque<std::string> outbox_;
  std::size_t queued_bytes_ = 0;
  error_code drop_error_;  // why the connection dropped itself, if it did
  std::function<void(Control, std::string_view)> observer_;
};

template <class NextLayer>
void set_common_options(websocket::stream<NextLayer>& ws, beast::role_type role) {
  // Bounded handshake and close; no idle timeout and no pings of our own: the peers decide.
  auto timeouts = websocket::stream_base::timeout::suggested(role);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

}  // namespace detail
}  // namespace sorvel::net
