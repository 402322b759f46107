#pragma once
// The obs-websocket v5 messages the agent writes and reads (RPC version 1), as pure functions.
// Outgoing JSON is compact with ascending keys (nlohmann::json's std::map order), so "d"
// precedes "op" and the members of "d" keep the byte order the peer expects.

#include "core/json_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvel::obs {

// "ws://{host}:{port}": the host exactly as configured (an IPv6 address needs its brackets).
std::string obs_url(std::string_view host, std::uint16_t port);

// RFC 4648 Base64, standard alphabet, with padding.
std::string base64_encode(std::span<const unsigned char> bytes);

// The secret: Base64(SHA-256(password + salt)), 44 characters.
std::string authentication_secret(std::string_view password, std::string_view salt);

// Base64(SHA-256(secret + challenge)): always 44 characters.
std::string compute_authentication(std::string_view password, std::string_view salt,
                                   std::string_view challenge);

// Identify (op 1) for the received Hello: with "authentication" only when the password is not
// empty and Hello carries an authentication object.
std::string identify_message(std::string_view password, const nlohmann::json& hello);

// A random version-4 UUID (RFC 4122 variant) in lower-case 8-4-4-4-12 form, from the
// cryptographic random source.
std::string new_request_id();

// Request (op 6); "requestData" is null when there is none.
std::string request_message(std::string_view request_type, std::string_view request_id,
                            std::optional<nlohmann::json> request_data);

// --- reading -----------------------------------------------------------------------------

// Values one message of OBS may hold. Parsed JSON takes tens of times the memory of its text,
// so a larger message is never parsed: 60 MiB of "[{},{},…]" would take gigabytes and seconds.
// Real answers hold a few thousand at most (a large scene's items with their transforms); a
// screenshot, even of a 4K source, is one string among a handful of values.
inline constexpr std::size_t kMaxObsValues = 262144;

// The text as JSON, or nothing when it is not JSON or holds more than kMaxObsValues values.
std::optional<nlohmann::json> parse_message(std::string_view text);

// True when the text is within the depth and value bounds that parse_message applies.
bool within_message_bounds(std::string_view text);

// "d"."requestId" of a message too large to parse, found without building any value (the scan
// stops there; obs-websocket writes it before the data). Nothing when there is none.
std::optional<std::string> oversized_request_id(std::string_view text);

// "op" when it is a non-negative integer written without fraction, exponent or sign.
std::optional<std::uint64_t> message_op(const nlohmann::json& message);

// "d"."negotiatedRpcVersion" of an Identified, as compact JSON text ("null" when absent).
std::string negotiated_rpc_version(const nlohmann::json& identified);

struct RequestResponse {
  std::string request_id;        // empty when missing or not a string
  nlohmann::json response_data;  // null when missing
  // "requestStatus" as it came, only when its "result" is false: a failure must not look like
  // a success with no data.
  std::optional<nlohmann::json> request_status;
};

// Takes the data out of the message instead of copying it.
RequestResponse read_request_response(nlohmann::json message);

namespace op {
inline constexpr std::uint64_t hello = 0;
inline constexpr std::uint64_t identify = 1;
inline constexpr std::uint64_t identified = 2;
inline constexpr std::uint64_t event = 5;
inline constexpr std::uint64_t request = 6;
inline constexpr std::uint64_t request_response = 7;
}  // namespace op

}  // namespace sorvel::obs
