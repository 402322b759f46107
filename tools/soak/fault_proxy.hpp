#pragma once
// A TCP proxy on the loopback that the soak puts between the agent and each of its peers, so it
// can break the path the way networks and peers do: drop every connection with a reset, stop
// forwarding for a while, stop reading or read slowly what the agent sends (as a peer behind a
// busy uplink does), freeze the connections open now while new ones pass (as a path that dies
// without a word: a hung service, a middlebox that lost its mapping), or end a WebSocket with a
// Close frame as if the peer had sent it.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace sorvel::soak {

class FaultProxy {
 public:
  // Every WebSocket message that passes, whole and unmasked: `upstream` is true for messages
  // from the client to the upstream. Called on the executor given to start().
  using Observer = std::function<void(bool upstream, int opcode, std::string_view payload)>;

  // Listens on 127.0.0.1 (an ephemeral port) and forwards each connection to
  // 127.0.0.1:upstream_port. A connection the upstream refuses is closed at once. Give a
  // single-threaded executor: the proxy's work and the observer run on it.
  static std::shared_ptr<FaultProxy> start(boost::asio::any_io_executor ex,
                                           std::uint16_t upstream_port, Observer observer = {});
  virtual ~FaultProxy() = default;

  virtual std::uint16_t port() const = 0;
  // Drops every open connection with a TCP reset on both sides.
  virtual void cut() = 0;
  // Forwards nothing, in either direction, for the given time; nothing is lost.
  virtual void stall(std::chrono::milliseconds duration) = 0;
  // The connections open now forward nothing and read nothing, in either direction, for the
  // given time, while their sockets stay open; connections made meanwhile pass as usual.
  virtual void freeze(std::chrono::milliseconds duration) = 0;
  // Reads nothing from the clients for the given time, while what the upstream sends still
  // reaches them: the agent's writes wait in its socket. A zero duration ends a pause.
  virtual void pause_reading(std::chrono::milliseconds duration) = 0;
  // Reads from the clients at about `bytes_per_second` for the given time; what the upstream
  // sends flows as usual. A zero duration ends it.
  virtual void read_slowly(std::size_t bytes_per_second, std::chrono::milliseconds duration) = 0;
  // Sends every client a Close frame with `code` between two upstream frames, as if the
  // upstream had sent it, then drops the connection.
  virtual void close_from_upstream(std::uint16_t code) = 0;
  virtual std::size_t open_connections() const = 0;
  virtual void stop() = 0;
};

}  // namespace sorvel::soak
