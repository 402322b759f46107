#pragma once
// For tests only: what a connection's socket is set to, read back from it.

#include "net/websocket.hpp"

namespace sorvel::net::testing {

struct KeepAliveState {
  bool enabled = false;
  int idle_seconds = 0;
  int interval_seconds = 0;
  int probes = 0;
};

// The TCP keep-alive settings in force on the socket of a client connection (ws_connect's);
// all zero for any other.
KeepAliveState keep_alive_state(WsConnection& connection);

}  // namespace sorvel::net::testing
