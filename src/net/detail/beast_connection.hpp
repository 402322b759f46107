#pragma once
// Shared between the net translation units only: turns accepted Beast streams into
// WsConnection objects (the WebSocket operations themselves are compiled in websocket.cpp).

#include "net/websocket.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

namespace sorvel::net::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

struct Accepted {
  std::shared_ptr<WsConnection> connection;
  error_code error;
};

// Completes the server side of the opening handshake for an upgrade request already read.
// Must be awaited on the stream's executor (its strand).
asio::awaitable<Accepted> accept_websocket(beast::tcp_stream stream,
                                           http::request<http::string_body> request,
                                           WsAcceptLimits limits = {});
asio::awaitable<Accepted> accept_websocket(TlsStream stream,
                                           http::request<http::string_body> request,
                                           WsAcceptLimits limits = {});

// A readable description of a failure ("connect: Connection refused").
std::string describe(std::string_view stage, const error_code& ec);

}  // namespace sorvel::net::detail
