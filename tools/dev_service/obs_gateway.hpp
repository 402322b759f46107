#pragma once
// The server side of obs-websocket v5 as the local service speaks it on "/dev/obs": a client
// identifies itself and sends requests; each request travels over the relay to the agent and
// the agent's query response comes back as the RequestResponse. Pure functions only.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sorvel::dev {

// obs-websocket close codes the gateway uses.
namespace obs_close {
inline constexpr std::uint16_t kMessageDecodeError = 4002;
inline constexpr std::uint16_t kMissingDataField = 4003;
inline constexpr std::uint16_t kInvalidDataFieldType = 4004;
inline constexpr std::uint16_t kUnknownOpCode = 4006;
inline constexpr std::uint16_t kNotIdentified = 4007;
inline constexpr std::uint16_t kAlreadyIdentified = 4008;
inline constexpr std::uint16_t kUnsupportedRpcVersion = 4010;
}  // namespace obs_close

// obs-websocket request status codes.
namespace obs_status {
inline constexpr int kSuccess = 100;
inline constexpr int kGenericError = 205;
inline constexpr int kNotReady = 207;
}  // namespace obs_status

struct GatewayIdentify {
  int rpc_version = 1;
};
struct GatewayReidentify {};
struct GatewayRequest {
  std::string request_type;
  std::string request_id;
  std::optional<nlohmann::json> request_data;  // an object when present
};
// The client broke the protocol: close the connection with this code.
struct GatewayViolation {
  std::uint16_t close_code = 0;
  std::string reason;
};
using GatewayMessage =
    std::variant<GatewayIdentify, GatewayReidentify, GatewayRequest, GatewayViolation>;

GatewayMessage read_gateway_message(std::string_view text);

// Hello without authentication: the service already trusts loopback clients.
std::string gateway_hello();
std::string gateway_identified();

// The relay request the agent receives for one obs-websocket request.
std::string relay_request_message(const std::string& correlation_id, const GatewayRequest& request);

// The RequestResponse for the agent's query response: OBS's requestStatus when the agent passed
// one on (a refusal), success otherwise.
std::string request_response_message(const GatewayRequest& request,
                                     const nlohmann::json& query_response);
std::string failed_response_message(const GatewayRequest& request, int code,
                                    const std::string& comment);

}  // namespace sorvel::dev
