#pragma once
// A small HTTP + WebSocket server (optional TLS) for the local service, test peers and tools.
//
//   net::ServerHandlers handlers;
//   handlers.http = [](net::HttpRequest req) -> asio::awaitable<net::HttpResponse> {
//     co_return net::HttpResponse::json(200, R"({"ok":true})");
//   };
//   handlers.upgrade = [](const net::HttpRequest& req) -> asio::awaitable<net::UpgradeDecision> {
//     if (req.path() != "/ws") co_return net::UpgradeDecision::refuse(404);
//     if (!req.header("authorization")) co_return net::UpgradeDecision::refuse(403);
//     co_return net::UpgradeDecision::accept(
//         [](std::shared_ptr<net::WsConnection> ws) -> asio::awaitable<void> {
//           for (;;) {
//             auto frame = co_await ws->read();
//             if (!frame.is_text()) co_return;
//             co_await ws->write_text(frame.data);
//           }
//         });
//   };
//   auto server = net::Server::start(ioc.get_executor(), {}, handlers);  // 127.0.0.1 and ::1
//   if (!server) ... server.error ...; server->port() gives the (ephemeral) port.
//
// Every connection runs on its own strand. HTTP connections are kept alive between requests.
// A WebSocket handler owns its connection: when it returns, the connection is released (the
// TCP connection closes once no one else holds it). stop() closes the listeners and drops every
// open connection without a close frame, which is how tests make a peer vanish.

#include "net/websocket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::net {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query, still percent-encoded
  Headers headers;     // names as sent
  std::string body;
  std::string remote_address;  // the peer's IP address
  // Marks the connection the request came on as proven (a WebSocket handler calls it once its
  // peer has shown who it is): it takes one of ServerOptions::reserved_connections and leaves
  // the bound on unproven connections' life. Set by the server; any thread; once or more.
  std::function<void()> prove;

  // The target without its query.
  std::string_view path() const;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // the connection ends after this response, kept alive or not

  static HttpResponse json(int status, std::string body);
  static HttpResponse text(int status, std::string body);
};

using WsHandler = std::function<asio::awaitable<void>(std::shared_ptr<WsConnection>)>;

// What to do with a WebSocket upgrade request: run a handler, or answer with a plain HTTP
// response instead (the client then sees the upgrade refused with that status).
struct UpgradeDecision {
  WsHandler handler;
  HttpResponse refusal;
  WsAcceptLimits limits;  // of the accepted connection

  static UpgradeDecision accept(WsHandler handler);
  static UpgradeDecision refuse(int status, std::string body = {});
};

struct ServerHandlers {
  // Plain HTTP requests. Without it every request gets 404.
  std::function<asio::awaitable<HttpResponse>(HttpRequest)> http;
  // WebSocket upgrade requests. Without it every upgrade is refused with 404.
  std::function<asio::awaitable<UpgradeDecision>(const HttpRequest&)> upgrade;
};

struct ServerOptions {
  std::vector<std::string> addresses{"127.0.0.1", "::1"};
  std::uint16_t port = 0;  // 0: one ephemeral port, the same on every address
  // TLS when both are set: PEM certificate chain and PEM private key.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Connections open at once on each address, WebSockets included; one more is closed as soon
  // as it is accepted. 0: no cap.
  std::size_t max_connections = 0;
  // How long a connection may take to send a whole request (and a TLS handshake), and how long
  // a kept-alive one may stay silent between requests.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  // Of max_connections, this many only proven connections (HttpRequest::prove) may hold (one
  // place at least stays open to others).
  std::size_t reserved_connections = 0;
  // An unproven connection is closed this long after it was accepted, busy or not. 0: no bound
  // beyond request_timeout.
  std::chrono::steady_clock::duration unproven_lifetime{};
  // When unproven connections hold every place they may, a new one closes the unproven one
  // that has been silent longest instead of being closed itself: holding places then only
  // delays newcomers, never shuts them out.
  bool make_room = false;

  static ServerOptions on(std::vector<std::string> addresses, std::uint16_t port = 0) {
    ServerOptions o;
    o.addresses = std::move(addresses);
    o.port = port;
    return o;
  }
};

class Server {
 public:
  struct Started;
  // Binds every address (all on one port) and starts accepting.
  static Started start(asio::any_io_executor ex, ServerOptions options, ServerHandlers handlers);

  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  virtual bool tls() const = 0;
  // Stops accepting and drops every open connection. Safe from any thread; idempotent.
  virtual void stop() = 0;
};

struct Server::Started {
  std::shared_ptr<Server> server;  // null when an address could not be bound
  error_code error;
  std::string error_text;

  explicit operator bool() const { return server != nullptr; }
  Server* operator->() const { return server.get(); }
};

}  // namespace sorvel::net
