// The client side of the WebSocket connections: the connect sequence and its stream layers.

#include "net/detail/beast_connection_impl.hpp"
#include "net/testing.hpp"
#include "net/tls_trust.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/url/parse.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace sorvel::net {
namespace detail {

// Opens client WebSocket connections, from the address text to a ready BeastConnection.
// ws_connect() makes sure the work runs on a strand, then connect_on_strand() parses the address,
// resolves, connects, does TLS for wss and leaves the upgrade to finish_handshake(), all under one
// optional deadline. Each failure comes back as an error code and a text that starts with the
// stage it happened in, instead of an exception. The rest reads keep-alive settings back for tests
// and names the link's own error codes.
std::string describe(std::string_view stage, const error_code& ec) {
  std::string text(stage);
  text += ": ";
  text += ec.message();
  return text;
}

// Best effort: a system that refuses one of the settings keeps its own value, and the connection
// goes on regardless.
void apply_keep_alive(tcp::socket& socket, const KeepAlive& k) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  auto fd = socket.native_handle();
#ifdef _WIN32
  tcp_keepalive vals{};
  vals.onoff = 1;
  // Windows takes both times in milliseconds, so 30 seconds is passed as 30000. The probe count is
  // not part of this structure and is set separately below.
  vals.keepalivetime = static_cast<ULONG>(k.idle_seconds) * 1000;
  vals.keepaliveinterval = static_cast<ULONG>(k.interval_seconds) * 1000;
  DWORD returned = 0;
  ::WSAIoctl(fd, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr, nullptr);
  DWORD probes = static_cast<DWORD>(k.probes);
  ::setsockopt(fd, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&probes),
               sizeof probes);
#else
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle_seconds, sizeof k.idle_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval_seconds, sizeof k.interval_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, sizeof k.probes);
#endif
}

// Anything that cannot be read stays zero. On Windows only the on/off state and the probe count
// are read back, so idle_seconds and interval_seconds are 0 there even when they are set.
testing::KeepAliveState read_keep_alive(tcp::socket& socket) {
  testing::KeepAliveState state;
  error_code ec;
  asio::socket_base::keep_alive on;
  socket.get_option(on, ec);
  state.enabled = !ec && on.value();
  auto fd = socket.native_handle();
#ifdef _WIN32
  DWORD value = 0;
  int size = sizeof value;
  if (::getsockopt(fd, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<char*>(&value), &size) == 0) {
    state.probes = static_cast<int>(value);
  }
#else
  auto get = [fd](int option) {
    int value = 0;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, IPPROTO_TCP, option, &value, &size) == 0 ? value : 0;
  };
  state.idle_seconds = get(TCP_KEEPIDLE);
  state.interval_seconds = get(TCP_KEEPINTVL);
  state.probes = get(TCP_KEEPCNT);
#endif
  return state;
}

// An any_io_executor hides its type, so the two strand types known here are tried in turn. Any
// other executor counts as no strand, which costs only an extra strand in ws_connect().
bool is_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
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

// Beast throws from the handshake for a header it cannot hold (a field longer than its 16-bit
// offsets, or a name that is not a token); such a header is left out instead.
bool header_fits(std::string_view name, std::string_view value) {
  // The limit is 65533 bytes, for the name and the value each.
  constexpr std::size_t kMaxField = 65535 - 2;
  if (name.empty() || name.size() > kMaxField || value.size() > kMaxField) return false;
  // Read as unsigned, so bytes from 0x80 up land in the c >= 0x7f test instead of turning negative
  // where char is signed. Controls and the space fall under the first test, the separators under
  // the third.
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
            std::string_view::npos)
      return false;
  }
  for (unsigned char c : value) {
    // A line break would end the field early and let the rest of the value pass for another header
    // line.
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

template <class NextLayer>
asio::awaitable<WsConnectResult> finish_handshake(websocket::stream<NextLayer> ws,
                                                  std::shared_ptr<asio::ssl::context> tls,
                                                  const Target& target,
                                                  const WsConnectOptions& options) {
  WsConnectResult result;
  Headers headers;
  for (const auto& [name, value] : options.headers) {
    if (header_fits(name, value)) headers.emplace_back(name, value);
  }
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](auto& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, target.authority, target.resource, use_tuple);
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      result.refuse_upgrade(static_cast<int>(response.result_int()));
      result.error_text = "handshake: the server refused the upgrade with HTTP status " +
                          std::to_string(result.http_status());
    } else {
      result.error = ec;
      result.error_text = describe("handshake", ec);
    }
    co_return result;
  }
  beast::get_lowest_layer(ws).expires_never();
  set_common_options(ws, beast::role_type::client);
  ws.read_message_max(options.max_message);
  ConnectionLimits limits{options.write_timeout, options.max_queued_bytes};
  result.connection =
      std::make_shared<BeastConnection<NextLayer>>(std::move(ws), std::move(tls), limits);
  co_return result;
}

// Beast reports its own stream expiry with one code, while Asio and the operating system use
// another. fail() turns both into asio::error::timed_out, so callers have one code to test.
bool is_timeout(const error_code& ec) {
  return ec == beast::error::timeout || ec == asio::error::timed_out;
}

// Must run on a strand: the timer handler below and this coroutine share the resolver and a flag
// without a lock.
asio::awaitable<WsConnectResult> connect_on_strand(std::string url, WsConnectOptions options) {
  WsConnectResult result;
  auto target = parse_target(url, result.error_text);
  if (!target) {
    result.error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    co_return result;
  }
  auto ex = co_await asio::this_coro::executor;  // the connection's strand
  // Builds the result for a failed stage, such as "connect: timed out" or "connect: " followed by
  // the system's message.
  auto fail = [&](std::string_view stage, error_code ec) {
    result.connection.reset();
    result.error = is_timeout(ec) ? make_error_code(asio::error::timed_out) : ec;
    result.error_text = is_timeout(ec) ? std::string(stage) + ": timed out" : describe(stage, ec);
    return result;
  };
  std::optional<Clock::time_point> deadline;
  // One fixed moment for all the steps together, not a limit for each: with a timeout of 10
  // seconds, a resolve that takes 4 leaves 6 for the rest.
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  // The resolver has no deadline of its own: a timer cancels it. The later steps run on a
  // tcp_stream, whose expiry covers connect, TLS and the WebSocket handshake.
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  // Cancelling the timer cannot recall a handler that is already queued as expired, and that
  // handler refers to a resolver which may be gone by then. It checks this flag first; the flag is
  // shared, so it outlives the coroutine's frame.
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
    // A cancelled resolve reports only that it was aborted. The clock tells whether the deadline
    // was behind it, so the caller sees a timeout.
    co_return fail("resolve", deadline && Clock::now() >= *deadline
                                  ? make_error_code(asio::error::timed_out)
                                  : rec);
  }

  beast::tcp_stream stream(ex);
  if (deadline) stream.expires_at(*deadline);
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
  (void)endpoint;
  if (cec) co_return fail("connect", cec);
  if (options.keep_alive) apply_keep_alive(stream.socket(), *options.keep_alive);
  // Small messages go out at once: Nagle's wait for an ACK is latency on a request path.
  error_code nodelay_ignored;
  stream.socket().set_option(tcp::no_delay(true), nodelay_ignored);

  ClientTcp corked(std::move(stream), options.write_group);
  if (!target->tls) {
    websocket::stream<ClientTcp> ws(std::move(corked));
    result = co_await finish_handshake(std::move(ws), nullptr, *target, options);
    // Only a timeout is rewritten, to get the common code and text. Other failures keep what
    // finish_handshake() set, including the HTTP status of a refused upgrade.
    if (!result && is_timeout(result.error)) co_return fail("handshake", result.error);
    co_return result;
  }

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  configure_tls_trust(*ctx, ec);
  // Without verify_peer an OpenSSL client completes the handshake even when the certificate chain
  // does not check out.
  if (!ec) ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) co_return fail("tls setup", ec);
  // Built in place: a Beast stream moved while a write of the layers above is under way would
  // lose track of it, and the TLS handshake writes through the cork.
  websocket::stream<ClientTls> ws(std::move(corked), *ctx);
  // Refers to the layer inside ws, so it may be used only until ws is moved into
  // finish_handshake().
  auto& tls = ws.next_layer();
  error_code addr_ec;
  asio::ip::make_address(target->host, addr_ec);
  // SNI names the host for the server; it checks nothing by itself, the verification does.
  if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str())) {
    co_return fail("tls setup", error_code(static_cast<int>(::ERR_get_error()),
                                           asio::error::get_ssl_category()));
  }
  // Chain verification alone would accept a certificate issued for any other host; this ties it to
  // the host being called. It has to be set before the handshake, which is when the callback runs.
  tls.set_verify_callback(asio::ssl::host_name_verification(target->host));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return fail("tls handshake", hec);
  result = co_await finish_handshake(std::move(ws), ctx, *target, options);
  if (!result && is_timeout(result.error)) co_return fail("handshake", result.error);
  co_return result;
}

}  // namespace detail

namespace testing {

KeepAliveState keep_alive_state(WsConnection& connection) {
  using detail::BeastConnection;
  // The plain and the TLS client connection are separate instantiations of a template, so each
  // needs its own cast. The pointer form gives null for a mismatch, where the reference form would
  // throw.
  if (auto* c = dynamic_cast<BeastConnection<detail::ClientTcp>*>(&connection)) {
    return detail::read_keep_alive(c->socket());
  }
  if (auto* c = dynamic_cast<BeastConnection<detail::ClientTls>*>(&connection)) {
    return detail::read_keep_alive(c->socket());
  }
  return {};
}

}  // namespace testing

const boost::system::error_category& link_category() {
  struct Category final : boost::system::error_category {
    const char* name() const noexcept override { return "sorvel.link"; }
    std::string message(int value) const override {
      switch (static_cast<LinkError>(value)) {
        case LinkError::write_stalled:
          return "the peer took no data within the write timeout";
        case LinkError::queue_full:
          return "more data waited for the peer than the queue limit";
        case LinkError::upgrade_refused:
          return "the server refused the WebSocket upgrade";
      }
      return "unknown link error";
    }
  };
  static const Category category;
  return category;
}

std::shared_ptr<WriteGroup> make_write_group(asio::any_io_executor strand) {
  return std::make_shared<WriteGroup>(std::move(strand));
}

// On a strand already, the connect runs in place and the connection shares the caller's strand.
// Otherwise it is spawned on a new strand, which the connection keeps, while the caller resumes on
// its own executor with the result.
asio::awaitable<WsConnectResult> ws_connect(std::string url, WsConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  if (detail::is_strand(ex)) {
    co_return co_await detail::connect_on_strand(std::move(url), std::move(options));
  }
  co_return co_await asio::co_spawn(asio::make_strand(ex),
                                    detail::connect_on_strand(std::move(url), std::move(options)),
                                    asio::use_awaitable);
}

}  // namespace sorvel::net
