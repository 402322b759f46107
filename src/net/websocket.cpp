// The Beast WebSocket connection (plain and TLS) and the client's connect sequence.

#include "net/detail/beast_connection.hpp"
#include "net/tls_trust.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

namespace sorvel::net {
namespace detail {

namespace websocket = beast::websocket;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string describe(std::string_view stage, const error_code& ec) {
  std::string text(stage);
  text += ": ";
  text += ec.message();
  return text;
}

template <class NextLayer>
class BeastConnection final : public WsConnection {
 public:
  using Stream = websocket::stream<NextLayer>;

  BeastConnection(Stream ws, std::shared_ptr<asio::ssl::context> tls)
      : ws_(std::move(ws)),
        tls_(std::move(tls)),
        write_gate_(ws_.get_executor()),
        read_timer_(ws_.get_executor()) {
    write_gate_.expires_at(Clock::time_point::max());
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (observer_ && kind != websocket::frame_type::close) {
        observer_(kind == websocket::frame_type::ping ? Control::ping : Control::pong,
                  std::string_view(payload.data(), payload.size()));
      }
    });
  }

  asio::awaitable<Frame> read(std::optional<Clock::time_point> deadline) override {
    co_return co_await asio::co_spawn(ws_.get_executor(), do_read(self(), deadline),
                                      asio::use_awaitable);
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

 private:
  std::shared_ptr<BeastConnection> self() {
    return std::static_pointer_cast<BeastConnection>(shared_from_this());
  }

  asio::awaitable<error_code> on_strand(asio::awaitable<error_code> op) {
    co_return co_await asio::co_spawn(ws_.get_executor(), std::move(op), asio::use_awaitable);
  }

  void drop_now() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  static asio::awaitable<Frame> do_read(std::shared_ptr<BeastConnection> me,
                                        std::optional<Clock::time_point> deadline) {
    // The flag lives beyond this frame: a timer handler already queued must see it settled.
    struct Watch {
      bool done = false;
      bool timed_out = false;
    };
    auto watch = std::make_shared<Watch>();
    if (deadline) {
      me->read_timer_.expires_at(*deadline);
      me->read_timer_.async_wait([weak = std::weak_ptr(me), watch](error_code ec) {
        auto conn = weak.lock();
        if (ec || !conn || watch->done) return;
        watch->timed_out = true;
        conn->drop_now();
      });
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await me->ws_.async_read(buffer, use_tuple);
    watch->done = true;
    if (deadline) me->read_timer_.cancel();
    bool timed_out = watch->timed_out;
    (void)n;
    Frame frame;
    if (timed_out) {
      frame.kind = Frame::Kind::error;
      frame.error = asio::error::timed_out;
    } else if (!ec) {
      frame.kind = me->ws_.got_text() ? Frame::Kind::text : Frame::Kind::binary;
      frame.data = beast::buffers_to_string(buffer.data());
    } else if (ec == websocket::error::closed) {
      frame.kind = Frame::Kind::close;
      // Beast keeps "no status code" as 0; on the wire that is 1005 (RFC 6455, 7.1.5).
      auto code = me->ws_.reason().code;
      frame.close_code = code == websocket::close_code::none ? 1005 : code;
      frame.data = std::string(me->ws_.reason().reason.data(), me->ws_.reason().reason.size());
    } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
               ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
      frame.kind = Frame::Kind::end;
      frame.error = ec;
    } else {
      frame.kind = Frame::Kind::error;
      frame.error = ec;
    }
    co_return frame;
  }

  // Beast allows one write at a time; the gate queues the others on the strand.
  asio::awaitable<void> acquire_write() {
    while (writing_) {
      error_code ignored;
      co_await write_gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    writing_ = true;
  }

  void release_write() {
    writing_ = false;
    write_gate_.cancel();
  }

  static asio::awaitable<error_code> do_write(std::shared_ptr<BeastConnection> me, std::string data,
                                              bool binary) {
    co_await me->acquire_write();
    me->ws_.binary(binary);
    auto [ec, n] = co_await me->ws_.async_write(asio::buffer(data), use_tuple);
    (void)n;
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

  Stream ws_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the SSL state of ws_
  asio::steady_timer write_gate_;
  asio::steady_timer read_timer_;
  bool writing_ = false;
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

template <class NextLayer>
asio::awaitable<Accepted> accept(NextLayer stream, http::request<http::string_body> request) {
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream<NextLayer> ws(std::move(stream));
  set_common_options(ws, beast::role_type::server);
  auto [ec] = co_await ws.async_accept(request, use_tuple);
  if (ec) co_return Accepted{nullptr, ec};
  co_return Accepted{std::make_shared<BeastConnection<NextLayer>>(std::move(ws), nullptr), {}};
}

asio::awaitable<Accepted> accept_websocket(beast::tcp_stream stream,
                                           http::request<http::string_body> request) {
  return accept(std::move(stream), std::move(request));
}

asio::awaitable<Accepted> accept_websocket(TlsStream stream,
                                           http::request<http::string_body> request) {
  return accept(std::move(stream), std::move(request));
}

struct Target {
  bool tls = false;
  std::string host;       // without brackets, for resolving, SNI and verification
  std::string authority;  // host and port as written, for the Host header
  std::string port;
  std::string resource;  // path and query
};

std::optional<Target> parse_target(std::string_view url, std::string& error) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    error = "invalid address: " + parsed.error().message();
    return std::nullopt;
  }
  Target t;
  if (parsed->scheme() == "wss") {
    t.tls = true;
  } else if (parsed->scheme() != "ws") {
    error = "invalid address: the scheme is not ws or wss";
    return std::nullopt;
  }
  t.host = parsed->host_address();
  if (t.host.empty()) {
    error = "invalid address: no host";
    return std::nullopt;
  }
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  if (parsed->has_port() && (t.port.empty() || parsed->port_number() == 0)) {
    error = "invalid address: bad port";
    return std::nullopt;
  }
  t.authority = parsed->encoded_host_and_port();
  t.resource = parsed->encoded_target();
  if (t.resource.empty()) t.resource = "/";
  return t;
}

template <class NextLayer>
asio::awaitable<WsConnectResult> finish_handshake(websocket::stream<NextLayer> ws,
                                                  std::shared_ptr<asio::ssl::context> tls,
                                                  const Target& target,
                                                  const WsConnectOptions& options) {
  WsConnectResult result;
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](auto& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, target.authority, target.resource, use_tuple);
  if (ec) {
    result.error = ec;
    if (ec == websocket::error::upgrade_declined) {
      result.http_status = static_cast<int>(response.result_int());
      result.error_text = "handshake: the server refused the upgrade with HTTP status " +
                          std::to_string(result.http_status);
    } else {
      result.error_text = describe("handshake", ec);
    }
    co_return result;
  }
  beast::get_lowest_layer(ws).expires_never();
  set_common_options(ws, beast::role_type::client);
  result.connection = std::make_shared<BeastConnection<NextLayer>>(std::move(ws), std::move(tls));
  co_return result;
}

bool is_timeout(const error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

asio::awaitable<WsConnectResult> connect_on_strand(std::string url, WsConnectOptions options) {
  WsConnectResult result;
  auto target = parse_target(url, result.error_text);
  if (!target) {
    result.error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    co_return result;
  }
  auto ex = co_await asio::this_coro::executor;  // a strand of its own
  auto fail = [&](std::string_view stage, error_code ec) {
    result.connection.reset();
    result.error = is_timeout(ec) ? make_error_code(asio::error::timed_out) : ec;
    result.error_text = is_timeout(ec) ? std::string(stage) + ": timed out" : describe(stage, ec);
    return result;
  };
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  // The resolver has no deadline of its own: a timer cancels it. The later steps run on a
  // tcp_stream, whose expiry covers connect, TLS and the WebSocket handshake.
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  auto resolving = std::make_shared<bool>(true);
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([resolving, &resolver](error_code ec) {
      if (!ec && *resolving) resolver.cancel();
    });
  }
  auto [rec, endpoints] = co_await resolver.async_resolve(target->host, target->port, use_tuple);
  *resolving = false;
  timer.cancel();
  if (rec) {
    co_return fail("resolve", deadline && Clock::now() >= *deadline
                                  ? make_error_code(asio::error::timed_out)
                                  : rec);
  }

  beast::tcp_stream stream(ex);
  if (deadline) stream.expires_at(*deadline);
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
  (void)endpoint;
  if (cec) co_return fail("connect", cec);

  if (!target->tls) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    result = co_await finish_handshake(std::move(ws), nullptr, *target, options);
    if (!result && is_timeout(result.error)) co_return fail("handshake", result.error);
    co_return result;
  }

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  configure_tls_trust(*ctx, ec);
  if (!ec) ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) co_return fail("tls setup", ec);
  TlsStream tls(std::move(stream), *ctx);
  error_code addr_ec;
  asio::ip::make_address(target->host, addr_ec);
  // SNI names the host for the server; it checks nothing by itself, the verification does.
  if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str())) {
    co_return fail("tls setup", error_code(static_cast<int>(::ERR_get_error()),
                                           asio::error::get_ssl_category()));
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(target->host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return fail("tls handshake", hec);
  websocket::stream<TlsStream> ws(std::move(tls));
  result = co_await finish_handshake(std::move(ws), ctx, *target, options);
  if (!result && is_timeout(result.error)) co_return fail("handshake", result.error);
  co_return result;
}

}  // namespace detail

asio::awaitable<WsConnectResult> ws_connect(std::string url, WsConnectOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, detail::connect_on_strand(std::move(url), std::move(options)), asio::use_awaitable);
}

}  // namespace sorvel::net
