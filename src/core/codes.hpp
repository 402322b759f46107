#pragma once
// The numbers both links use, named once: WebSocket close codes (RFC 6455's and the peers' own)
// and the requestStatus codes the agent answers with itself (in obs-websocket's numbering).

#include <cstdint>

namespace sorvel {

enum class CloseCode : std::uint16_t {
  going_away = 1001,               // RFC 6455: the peer is going away (OBS is quitting)
  no_status = 1005,                // RFC 6455: the close frame carried no code
  auth_failed = 1008,              // the service: the access token was refused
  version_too_old = 4000,          // the service: this agent's version is too old
  version_blocked = 4001,          // the service: this agent's version is blocked
  authentication_failed = 4009,    // obs-websocket: the Identify was refused
  unsupported_rpc_version = 4010,  // obs-websocket: a protocol version it does not speak
  session_invalidated = 4011,      // obs-websocket: its user removed the agent's session
};

// The HTTP status with which the service refuses the relay's upgrade: the credentials were refused.
inline constexpr int kUpgradeForbidden = 403;

enum class RequestStatus : int {
  not_ready = 207,          // obs-websocket's NotReady: the agent is overloaded, try again later
  processing_failed = 702,  // obs-websocket's RequestProcessingFailed: OBS's answer was unusable
  refused = 703,            // the user's remote-control rules refused the request
};

constexpr std::uint16_t code(CloseCode c) {
  return static_cast<std::uint16_t>(c);
}
constexpr int code(RequestStatus s) {
  return static_cast<int>(s);
}

}  // namespace sorvel
