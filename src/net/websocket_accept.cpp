// The server side of the WebSocket connections: the handshake of an accepted upgrade.

#include "net/detail/beast_connection_impl.hpp"

namespace sorvel::net {
namespace detail {

// Takes the stream and request by value so that they live in the coroutine frame across the
// handshake's suspension.
template <class NextLayer>
asio::awaitable<Accepted> accept(NextLayer stream, http::request<http::string_body> request,
                                 WsAcceptLimits limits) {
  // A deadline left over from the HTTP phase would otherwise still cut the connection later. This
  // must come before the move, which empties stream.
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream<NextLayer> ws(std::move(stream));
  set_common_options(ws, beast::role_type::server);
  ws.read_message_max(limits.max_message);
  // The upgrade request has already been read, so this answers it instead of reading one from the
  // socket.
  auto [ec] = co_await ws.async_accept(request, use_tuple);
  if (ec) co_return Accepted{nullptr, ec};
  co_return Accepted{
      std::make_shared<BeastConnection<NextLayer>>(
          std::move(ws), nullptr, ConnectionLimits{limits.write_timeout, limits.max_queued_bytes}),
      {}};
}

asio::awaitable<Accepted> accept_websocket(beast::tcp_stream stream,
                                           http::request<http::string_body> request,
                                           WsAcceptLimits limits) {
  // Not a coroutine itself: the arguments move into the frame of accept(), so nothing dangles once
  // this returns.
  return accept(std::move(stream), std::move(request), limits);
}

asio::awaitable<Accepted> accept_websocket(TlsStream stream,
                                           http::request<http::string_body> request,
                                           WsAcceptLimits limits) {
  return accept(std::move(stream), std::move(request), limits);
}

}  // namespace detail
}  // namespace sorvel::net
