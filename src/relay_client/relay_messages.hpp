#pragma once
// The wire format between the agent and the service's relay endpoint: the address, the
// handshake headers and every JSON message in both directions. Pure functions only.

#include "core/json_text.hpp"
#include "sorvel/identity.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sorvel::relay {

// Sent as "x-agent-version"; the service closes with 4000/4001 when it is too old or blocked.
inline constexpr std::string_view kAgentVersion = identity::kVersion;
inline constexpr std::string_view kRelayPath = "/user/obs-agent/relay";

struct RelayPing {
  bool operator==(const RelayPing&) const = default;
};
struct VersionNotice {
  std::string latest_version;
  std::string macos_download_link;    // empty when the message had no string there
  std::string windows_download_link;  // likewise
  bool operator==(const VersionNotice&) const = default;
};
struct RelayRequest {
  std::string request_type;
  std::optional<std::string> correlation_id;
  std::optional<nlohmann::json> request_data;  // always an object when present
  bool operator==(const RelayRequest&) const = default;
};
struct Ignored {
  bool operator==(const Ignored&) const = default;
};
using RelayMessage = std::variant<RelayPing, VersionNotice, RelayRequest, Ignored>;

// The backend setting with every trailing "/" removed, followed by the relay path.
std::string relay_url(std::string_view backend_url);

// Why no handshake request can be made for this address (no scheme or no host), if so. An
// address with another scheme passes here and fails when connecting.
std::optional<std::string> handshake_address_error(std::string_view address);

// Classifies one text frame from the service; anything unusable is Ignored, including text
// that is not an object or holds more than kMaxRequestValues values, which is never parsed:
// parsed JSON takes tens of times the memory of its text.
inline constexpr std::size_t kMaxRequestValues = 65536;
RelayMessage read_relay_message(std::string_view text);

std::string pong_message();

// request_status is OBS's "requestStatus" object, given only when OBS reported a failure: a
// refused request must not look like a success without data to the service.
std::string query_response_message(const std::string& correlation_id, nlohmann::json response_data,
                                   std::optional<nlohmann::json> request_status = {});

std::string agent_status_message(const std::string& status);

using Header = std::pair<std::string, std::string>;

// "Authorization", "api-key" (only with a key) and "x-agent-version", in that order. A value
// that is not a valid header value is left out, so a token can never inject header lines.
std::vector<Header> handshake_headers(const std::string& token, const std::string& api_key);

bool is_valid_header_value(std::string_view value);

// What a refusal by the service means: the handshake answered 403, or a close code.
struct Refusal {
  int code = 0;
  std::string_view reason;    // the word reported in "relay-error"
  std::string_view log_line;  // written to the standard error stream
  bool operator==(const Refusal&) const = default;
};

Refusal forbidden_refusal();
// 1008, 4000 and 4001 end the session for good; any other code (or none) is an ordinary end.
std::optional<Refusal> close_refusal(std::optional<std::uint16_t> close_code);

// How a request's optional correlation id appears in the forwarding log line: quoted with
// escapes when present, a fixed word when absent.
std::string correlation_id_form(const std::optional<std::string>& correlation_id);

}  // namespace sorvel::relay
