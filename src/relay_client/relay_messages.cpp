/*
 * Builds and reads the text that passes over the relay link, keeping no state between calls. On
 * the way out, a backend setting becomes the relay address, which can be checked for a scheme and
 * host, and credentials become handshake headers. On the way in, a text frame is sorted into one
 * of four message kinds, and anything unusable comes back as a value, not an error. A 403 or a
 * close code is mapped to a refusal that carries its own reason word and log line.
 */
#include "relay_client/relay_messages.hpp"

#include "core/codes.hpp"
#include "core/json_codec.hpp"
#include "core/json_depth.hpp"

namespace sorvel::relay {

using nlohmann::json;

namespace {

std::string write(const json& value) {
  return compact_json(value);
}

}  // namespace

std::string relay_url(std::string_view backend_url) {
  while (!backend_url.empty() && backend_url.back() == '/') backend_url.remove_suffix(1);
  std::string url(backend_url);
  url += kRelayPath;
  return url;
}

std::optional<std::string> handshake_address_error(std::string_view address) {
  auto separator = address.find("://");
  if (separator == std::string_view::npos || separator == 0) return "invalid URL: no scheme";
  for (char c : address.substr(0, separator)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return "invalid URL: bad scheme";
  }
  auto authority = address.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return "invalid URL: bad host";
    // A bracketed IPv6 host holds colons of its own, so it ends at the bracket and not at the
    // first colon. The port is not checked in either form.
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return "invalid URL: no host";
  return std::nullopt;
}

RelayMessage read_relay_message(std::string_view text) {
  // A leading byte order mark is skipped, as the reader skips it.
  const std::string_view body = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  // Looking at the first character is cheap and turns away non-objects before the whole text is
  // scanned for its shape.
  auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') return Ignored{};
  if (!json_shape_within(text, kMaxJsonDepth, kMaxRequestValues)) return Ignored{};
  auto parsed = read_json(text);
  if (!parsed || !parsed->is_object()) return Ignored{};
  json& value = *parsed;

  auto type = value.find("type");
  const bool typed = type != value.end() && type->is_string();
  if (typed && *type == "ping") return RelayPing{};
  if (typed && *type == "version_available") {
    auto latest = value.find("latest_version");
    if (latest == value.end() || !latest->is_string()) return Ignored{};
    return VersionNotice{latest->get<std::string>(),
                         text_or_empty(member(value, "macos_download_link")),
                         text_or_empty(member(value, "windows_download_link"))};
  }

  // A frame with any other "type", or none, can still be a request. The types above win: a "ping"
  // that also has a "requestType" is only a ping.
  auto request_type = value.find("requestType");
  if (request_type == value.end() || !request_type->is_string()) return Ignored{};
  RelayRequest request{request_type->get<std::string>(), std::nullopt, std::nullopt};
  // An id that is not a string, such as 7, counts as absent; the request is still returned.
  if (auto id = value.find("correlationId"); id != value.end() && id->is_string()) {
    request.correlation_id = id->get<std::string>();
  }
  if (auto data = value.find("requestData"); data != value.end() && data->is_object()) {
    // Moving the data out avoids copying a large object; the parsed value is not read again after
    // this.
    request.request_data = std::move(*data);
  }
  return request;
}

std::string pong_message() {
  return write(json{{"type", "pong"}});
}

std::string query_response_message(const std::string& correlation_id, json response_data,
                                   std::optional<json> request_status) {
  json message = json::object();
  message["correlationId"] = correlation_id;
  // Without a status the key is left out entirely, not written as null.
  if (request_status) message["requestStatus"] = std::move(*request_status);
  message["responseData"] = std::move(response_data);
  message["type"] = "query_response";
  return write_json(message);
}

std::string agent_status_message(const std::string& status) {
  return write(json{{"status", status}, {"type", "agent_status"}});
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Tab and printable ASCII pass. CR, LF, other control characters and every non-ASCII byte
    // fail; an empty value passes.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::vector<Header> handshake_headers(const std::string& token, const std::string& api_key) {
  std::vector<Header> headers;
  auto add = [&](std::string name, std::string value) {
    if (is_valid_header_value(value)) headers.emplace_back(std::move(name), std::move(value));
  };
  add("Authorization", "Bearer " + token);
  if (!api_key.empty()) add("api-key", api_key);
  add("x-agent-version", std::string(kAgentVersion));
  return headers;
}

Refusal forbidden_refusal() {
  // The views in a Refusal point at string literals, so it can be copied and kept freely.
  return {kUpgradeForbidden, "unauthorized", "[Relay] connect rejected: 403 Forbidden"};
}

std::optional<Refusal> close_refusal(std::optional<std::uint16_t> close_code) {
  if (!close_code) return std::nullopt;
  switch (static_cast<CloseCode>(*close_code)) {
    case CloseCode::auth_failed:
      return Refusal{*close_code, "auth_failed", "[Relay] closed: auth failed (1008)"};
    case CloseCode::version_too_old:
      return Refusal{*close_code, "version_too_old", "[Relay] closed: version too old (4000)"};
    case CloseCode::version_blocked:
      return Refusal{*close_code, "version_blocked", "[Relay] closed: version blocked (4001)"};
    default:
      return std::nullopt;
  }
}

std::string correlation_id_form(const std::optional<std::string>& correlation_id) {
  // The absent form has no quotes, so it differs from an id whose text is "none", which is written
  // with them.
  if (!correlation_id) return "none";
  return write(json(*correlation_id));  // quotes, backslashes and control characters escaped
}

}  // namespace sorvel::relay
