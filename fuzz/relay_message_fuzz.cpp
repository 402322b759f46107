// Relay frames from the service: the classification follows the message rules, everything the
// agent writes back is compact JSON with sorted keys that carries the correlation id unchanged,
// and nothing from the frame can reach a header or a log line unescaped.

#include "core/json_depth.hpp"
#include "fuzz_check.hpp"
#include "relay_client/relay_messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

using nlohmann::json;
using namespace sorvel::relay;

namespace {

// The classification rules, stated independently of the reader.
RelayMessage expected_kind(std::string_view text) {
  json v;
  const std::size_t depth = sorvel::fuzz::parsed_depth(text, v);
  // Text that is not JSON has depth 0 and passes here; its discarded value is then ignored by the
  // object test.
  if (depth > sorvel::kMaxJsonDepth) return Ignored{};  // copying or writing it would overflow
  if (!v.is_object()) return Ignored{};
  // The contains test comes first because [] on a non-const object would insert the missing key as
  // null.
  const json* type = v.contains("type") ? &v["type"] : nullptr;
  // The type is looked at before requestType, so a frame with both "ping" and a requestType is a
  // ping. A type with another value does not stop the frame from being read as a request.
  if (type && *type == json("ping")) return RelayPing{};
  if (type && *type == json("version_available")) {
    // A notice without a text version is ignored outright, even if it carries a requestType.
    // Missing links only become empty strings.
    if (!v.contains("latest_version") || !v["latest_version"].is_string()) return Ignored{};
    auto link = [&](const char* k) {
      return v.contains(k) && v[k].is_string() ? v[k].get<std::string>() : std::string{};
    };
    return VersionNotice{v["latest_version"].get<std::string>(), link("macos_download_link"),
                         link("windows_download_link")};
  }
  if (!v.contains("requestType") || !v["requestType"].is_string()) return Ignored{};
  RelayRequest r{v["requestType"].get<std::string>(), std::nullopt, std::nullopt};
  // A correlation id of the wrong type counts as absent and the request still stands. The same
  // goes for requestData that is not an object, such as an array.
  if (v.contains("correlationId") && v["correlationId"].is_string())
    r.correlation_id = v["correlationId"].get<std::string>();
  if (v.contains("requestData") && v["requestData"].is_object()) r.request_data = v["requestData"];
  return r;
}

// What a value looks like after one trip through the writer (1e400 reads as infinity and is
// written as null); comparisons are made on this form.
json normalized(const json& value) {
  return json::parse(value.dump());
}

// Text that does not parse gives false. A repeated key fails too, since the parsed object holds it
// once and writes back shorter.
bool compact_sorted(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  return !v.is_discarded() && v.dump() == text;
}

void check_written_request(const RelayRequest& request) {
  FUZZ_CHECK(!request.request_data || request.request_data->is_object(),
             "request data is an object when present");

  // The answer the agent sends back for this request.
  const json response = request.request_data ? *request.request_data : json();
  // An absent id is answered as an empty string, so the answer has its three members either way.
  const std::string corr = request.correlation_id.value_or("");
  const std::string answer = query_response_message(corr, response);
  FUZZ_CHECK(compact_sorted(answer), "query response is compact with sorted keys");
  json read = json::parse(answer);
  FUZZ_CHECK(read.size() == 3, "query response has exactly three members");
  FUZZ_CHECK(read["correlationId"] == json(corr), "correlation id travels back unchanged");
  FUZZ_CHECK(read["type"] == json("query_response"), "query response type");
  FUZZ_CHECK(read["responseData"] == normalized(response), "response data travels back whole");

  // The same request written again reads as the same request.
  json again = {{"requestType", request.request_type}};
  // Optional members are written only when present. Writing an absent id as "" would read back as
  // a present one and fail the comparison below.
  if (request.correlation_id) again["correlationId"] = *request.correlation_id;
  if (request.request_data) again["requestData"] = *request.request_data;
  auto reread = read_relay_message(again.dump());
  auto* same = std::get_if<RelayRequest>(&reread);
  FUZZ_CHECK(same != nullptr, "a written request reads as a request");
  FUZZ_CHECK(same->request_type == request.request_type, "request type survives");
  FUZZ_CHECK(same->correlation_id == request.correlation_id, "correlation id survives");
  // The reread data has been through the writer once, so the original is normalized before they
  // are compared. Presence is compared first, which makes both dereferences valid.
  FUZZ_CHECK(same->request_data.has_value() == request.request_data.has_value() &&
                 (!same->request_data || *same->request_data == normalized(*request.request_data)),
             "request data survives");

  // The id comes from the frame and may hold line breaks, which must not split a log line. The
  // length test below keeps a lone quote from passing as both the opening and the closing one.
  const std::string form = correlation_id_form(request.correlation_id);
  FUZZ_CHECK(form.find_first_of("\r\n") == std::string::npos, "log form is one line");
  FUZZ_CHECK(
      !request.correlation_id || (form.size() >= 2 && form.front() == '"' && form.back() == '"'),
      "a present correlation id is shown quoted");
}

void check_headers(const std::string& token, const std::string& api_key) {
  auto headers = handshake_headers(token, api_key);
  // The test for an empty list comes before back() and also covers the front() call further down.
  FUZZ_CHECK(!headers.empty() && headers.back().first == "x-agent-version",
             "the version header is always sent, last");
  for (const auto& [name, value] : headers) {
    FUZZ_CHECK(is_valid_header_value(value), "header values are valid");
    // The length is given because a string_view made from the literal alone would stop at the NUL
    // and leave it out of the search.
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
               "no header injection");
  }
  // Validity is judged on the whole value, prefix included, as it would be sent. With a bad token
  // some other header has to come first.
  const bool token_ok = is_valid_header_value("Bearer " + token);
  FUZZ_CHECK((headers.front().first == "Authorization") == token_ok,
             "Authorization is sent exactly when the token makes a valid value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = sorvel::fuzz::as_text(data, size);

  const RelayMessage got = read_relay_message(text);
  FUZZ_CHECK(got == expected_kind(text), "classification follows the message rules");
  // Runs after the classification check, so the request is known to match the rules before its
  // parts are written and read back.
  if (auto* request = std::get_if<RelayRequest>(&got)) check_written_request(*request);

  for (char c : sorvel::printable(text)) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and fail
    // the comparison with 0x20.
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "printable has no controls");
  }
  const std::string url = relay_url(text);
  FUZZ_CHECK(url.ends_with(kRelayPath), "relay address ends with the relay path");
  // When the address is just the path there is no character before it, and the index would wrap
  // around. The size test stops that, relying on the ends_with check above.
  FUZZ_CHECK(url.size() == kRelayPath.size() || url[url.size() - kRelayPath.size() - 1] != '/',
             "no doubled slash before the relay path");

  // Splits the raw bytes into a token and a key: 7 bytes give 3 and 4, and an empty input gives
  // two empty strings.
  const std::size_t half = size / 2;
  check_headers(std::string(text.substr(0, half)), std::string(text.substr(half)));
  return 0;
}
