#pragma once
// WebSocket connections for the agent, its tools and its tests, without Beast in the header.
//
// A WsConnection is one WebSocket (plain or TLS, client or server side) on a strand of its own
// or, from ws_connect, on the caller's strand. Its awaitable operations may be awaited from any
// executor, but from a coroutine on the connection's strand they run in place, without a hand-over:
// the agent keeps each link and the code around it on one strand for that reason. Beast allows
// one read and one write at a time; writes (text, binary, ping, close, send_text) are queued
// here, so a reader coroutine and any number of writers may share one connection. Only one read
// may be pending at a time.
//
// Pings from the peer are answered automatically while a read() is pending (and only then), and
// never end a read; an observer may be told about them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::net {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Why a connection ended itself, carried in Frame::error of the read that saw the end, or why
// it never began, in WsConnectResult::error; in the category link_category().
enum class LinkError {
  write_stalled = 1,  // a send was in progress and the peer took none of it for the write timeout
  queue_full,         // more than the queue limit waited for the peer
  upgrade_refused,    // the server answered the WebSocket upgrade with another HTTP status
};
const boost::system::error_category& link_category();
inline error_code make_error_code(LinkError e) {
  return {static_cast<int>(e), link_category()};
}

struct Frame {
  enum class Kind {
    text,    // a text message; data holds it
    binary,  // a binary message; data holds it
    close,   // the peer's close frame; close_code (1005 when it carried none) and data (reason)
    end,     // the stream ended without a close frame
    error,   // a read error: a read deadline (asio::error::timed_out), a LinkError, or another
  };
  Kind kind = Kind::end;
  std::string data;
  std::uint16_t close_code = 0;
  error_code error;

  bool is_text() const { return kind == Kind::text; }
};

// Control frames seen while reading (the answering pong is sent by the connection itself).
enum class Control { ping, pong };

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  virtual ~WsConnection() = default;

  // Reads the next message. With a deadline, the connection is dropped when it passes and the
  // read ends with asio::error::timed_out.
  virtual asio::awaitable<Frame> read(std::optional<Clock::time_point> deadline = {}) = 0;

  virtual asio::awaitable<error_code> write_text(std::string text) = 0;
  virtual asio::awaitable<error_code> write_binary(std::string data) = 0;
  virtual asio::awaitable<error_code> ping(std::string payload = {}) = 0;

  // Closing handshake: sends a close frame (without a status code when code is empty) and waits
  // for the peer's close frame, read by a pending read() when there is one.
  virtual asio::awaitable<error_code> close(std::optional<std::uint16_t> code = {},
                                            std::string reason = {}) = 0;

  // Ends the TCP connection at once, without a close frame. Pending operations fail.
  virtual void drop() = 0;

  // Called on the connection's strand for every ping or pong received during a read.
  virtual void observe_control(std::function<void(Control, std::string_view payload)> fn) = 0;

  // On the connection's strand only: queues a text message behind every earlier write and
  // returns at once. A failed write, a stalled peer (the write timeout), or more than the queue
  // limit waiting drops the connection; the pending read then ends with the LinkError.
  virtual void send_text(std::string text) = 0;
  // On the strand: bytes given to send_text that the socket has not taken yet.
  virtual std::size_t backlog_bytes() = 0;
};

// Connections that share a WriteGroup (all on one strand) gather their writes while a reader
// of the group still has frames to hand out, and send them together (see detail/cork_stream.hpp).
class WriteGroup;
std::shared_ptr<WriteGroup> make_write_group(asio::any_io_executor strand);

// TCP keep-alive: notices a silently dead peer without sending a byte the peer would see.
struct KeepAlive {
  int idle_seconds = 30;
  int interval_seconds = 10;
  int probes = 3;
};

// Limits of an accepted (server-side) connection.
struct WsAcceptLimits {
  std::size_t max_message = 16 * 1024 * 1024;    // a larger incoming message ends the connection
  std::optional<Clock::duration> write_timeout;  // a write not done by then drops the connection
  std::size_t max_queued_bytes = SIZE_MAX;       // send_text beyond this drops the connection
};

struct WsConnectOptions {
  Headers headers;                               // extra headers of the opening handshake
  std::optional<Clock::duration> timeout;        // bounds resolve + connect + TLS + handshake
  std::size_t max_message = 16 * 1024 * 1024;    // a larger incoming message ends the connection
  std::optional<Clock::duration> write_timeout;  // a write not done by then drops the connection
  std::size_t max_queued_bytes = SIZE_MAX;       // send_text beyond this drops the connection
  std::optional<KeepAlive> keep_alive;
  std::shared_ptr<WriteGroup> write_group;  // the connection's strand must be the group's
};

// A connection, or why there is none: `error` says why (asio::error::timed_out for the
// timeout, LinkError::upgrade_refused with the server's status in http_status()); the text is
// for logs.
struct WsConnectResult {
  std::shared_ptr<WsConnection> connection;  // null on failure
  error_code error;
  std::string error_text;  // a one-line description of the failure for logs

  explicit operator bool() const { return connection != nullptr; }

  // The HTTP status the server refused the upgrade with (e.g. 403); 0 for any other outcome.
  int http_status() const {
    return error == make_error_code(LinkError::upgrade_refused) ? refused_status_ : 0;
  }
  void refuse_upgrade(int status) {
    error = make_error_code(LinkError::upgrade_refused);
    refused_status_ = status;
  }

 private:
  int refused_status_ = 0;
};

// Opens a WebSocket to a ws:// or wss:// URL. wss verifies the certificate chain against the
// default trust store (SSL_CERT_FILE / SSL_CERT_DIR apply) and the host name, and sends SNI.
// Called from a coroutine on a strand, the connection lives on that strand; otherwise on a new
// one. A header value Beast cannot carry is left out.
asio::awaitable<WsConnectResult> ws_connect(std::string url, WsConnectOptions options = {});

}  // namespace sorvel::net

template <>
struct boost::system::is_error_code_enum<sorvel::net::LinkError> : std::true_type {};
