/*
 * Checks the functions that turn strings into relay data and back: the relay address, the
 * handshake headers, incoming frames, outgoing JSON, refusals and log forms. Most tests walk a
 * table of inputs and expected results, and several print the input when a row fails. Incoming
 * text goes through one reader that yields a single variant value, so a row compares both the kind
 * of message and its fields. The tests share no state and can run in any order.
 */
#include "relay_client/relay_messages.hpp"

#include "core/json_depth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvel::relay {
namespace {

using nlohmann::json;

TEST(RelayUrl, TrailingSlashesGoAndTheSchemeStays) {
  struct Case {
    std::string backend, expected;
  };
  const std::vector<Case> cases = {
      {"ws://localhost:8080//", "ws://localhost:8080/user/obs-agent/relay"},
      {"ws://localhost:3000/", "ws://localhost:3000/user/obs-agent/relay"},
      {"wss://api.example.test", "wss://api.example.test/user/obs-agent/relay"},
      {"https://host:1/base/", "https://host:1/base/user/obs-agent/relay"},
      {"", "/user/obs-agent/relay"},
      {"///", "/user/obs-agent/relay"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_url(c.backend), c.expected) << c.backend;
}

// The scheme is not limited to WebSocket ones here; what counts is a well-formed scheme, "://" and
// a non-empty host. A port alone is no host, and the brackets of an IPv6 address must be closed
// and hold something.
TEST(HandshakeAddress, OnlyAnAddressWithSchemeAndHostMakesARequest) {
  struct Case {
    std::string address;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"ws://localhost:8080/user/obs-agent/relay", true},
      {"wss://api.example.test/user/obs-agent/relay", true},
      {"ws://[::1]:8080/user/obs-agent/relay", true},
      {"ws://user@host/x", true},
      {"https://host/user/obs-agent/relay", true},  // builds; fails when connecting
      {"/user/obs-agent/relay", false},
      {"ws:///user/obs-agent/relay", false},
      {"ws://:8080/user/obs-agent/relay", false},
      {"ws://[]/x", false},
      {"ws://[::1/x", false},
      {"://host/x", false},
      {"w s://host/x", false},
      {"localhost:8080/user/obs-agent/relay", false},
  };
  for (const auto& c : cases) {
    // The function returns an error or nothing, so an empty result means usable; hence the
    // negation.
    EXPECT_EQ(!handshake_address_error(c.address).has_value(), c.usable) << c.address;
  }
}

// The type is looked at before requestType: "ping" and a complete "version_available" win even
// when a requestType is present. Any other type, including "Ping" with a capital, does not stop
// the frame from being read as a request.
TEST(ReadRelayMessage, ClassifiesInTheDocumentedOrder) {
  struct Case {
    std::string text;
    RelayMessage expected;
  };
  // A wrong type is fatal only in the field that decides the kind: requestType 5 or latest_version
  // 2 makes the frame Ignored. In the other fields it just counts as absent, so correlationId 7
  // gives no id and a link of 5 gives "". Request data is kept only when it is an object; {} stays
  // an empty object, which differs from no data.
  const std::vector<Case> cases = {
      {R"({"type":"ping"})", RelayPing{}},
      {R"({"type":"ping","requestType":"GetVersion"})", RelayPing{}},
      {R"({"type":"Ping","requestType":"GetVersion"})", RelayRequest{"GetVersion", {}, {}}},
      {R"({"type":"Ping"})", Ignored{}},
      {R"({"requestType":"GetVersion"})", RelayRequest{"GetVersion", {}, {}}},
      {R"({"type":"anything","requestType":"GetVersion","correlationId":"c-1","requestData":[1]})",
       RelayRequest{"GetVersion", "c-1", {}}},
      {R"({"requestType":"X","correlationId":7})", RelayRequest{"X", {}, {}}},
      {R"({"requestType":"X","correlationId":null,"requestData":null})", RelayRequest{"X", {}, {}}},
      {R"({"requestType":"X","requestData":"s"})", RelayRequest{"X", {}, {}}},
      {R"({"requestType":"X","requestData":5})", RelayRequest{"X", {}, {}}},
      {R"({"requestType":"SetCurrentProgramScene","correlationId":"id-7","requestData":{"sceneName":"A"}})",
       RelayRequest{"SetCurrentProgramScene", "id-7", json{{"sceneName", "A"}}}},
      {R"({"requestType":"X","requestData":{}})", RelayRequest{"X", {}, json::object()}},
      {R"({"requestType":5})", Ignored{}},
      {R"({"type":"version_available"})", Ignored{}},
      {R"({"type":"version_available","latest_version":2})", Ignored{}},
      {R"({"type":"version_available","latest_version":"2.0.0","requestType":"X"})",
       VersionNotice{"2.0.0", "", ""}},
      {R"({"type":"version_available","latest_version":"2.0.0","windows_download_link":5})",
       VersionNotice{"2.0.0", "", ""}},
      {R"({"type":"version_available","latest_version":"2.0.0","macos_download_link":"m","windows_download_link":"w"})",
       VersionNotice{"2.0.0", "m", "w"}},
      {R"({"type":"version_available","latest_version":""})", VersionNotice{"", "", ""}},
      {R"({"type":"query_response"})", Ignored{}},
      {R"([{"type":"ping"}])", Ignored{}},
      {R"("ping")", Ignored{}},
      {"not json", Ignored{}},
      {R"({"type":"ping")", Ignored{}},
      {"", Ignored{}},
      {"null", Ignored{}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_relay_message(c.text), c.expected) << c.text;
}

// Writing or copying a value recurses once per level: a frame nested too deep must not get in.
TEST(ReadRelayMessage, NestingBeyondTheBoundIsIgnored) {
  // Builds a frame exactly this many levels deep. The frame and requestData take two, so 5 levels
  // need 3 arrays. The count is unsigned, so levels must be at least 2 or the subtraction wraps
  // round.
  auto request_nested = [](std::size_t levels) {  // the frame's own object is the first level
    const std::size_t inner = levels - 2;
    return R"({"requestType":"X","correlationId":"c","requestData":{"a":)" +
           std::string(inner, '[') + std::string(inner, ']') + "}}";
  };
  // The bound itself is still allowed; one level more is not.
  EXPECT_TRUE(
      std::holds_alternative<RelayRequest>(read_relay_message(request_nested(kMaxJsonDepth))));
  EXPECT_EQ(read_relay_message(request_nested(kMaxJsonDepth + 1)), RelayMessage{Ignored{}});
  // Far past the bound the answer must be the same, without recursing through the levels first.
  EXPECT_EQ(read_relay_message(request_nested(200000)), RelayMessage{Ignored{}});
  // Brackets inside strings are text, not nesting.
  const std::string brackets(100000, '[');
  // The id ends in an escaped quote and a brace. A depth count that took the escaped quote for the
  // end of the string would see the brace, and what follows, as structure.
  EXPECT_EQ(read_relay_message(R"({"requestType":"X","correlationId":")" + brackets + R"(\"{"})"),
            RelayMessage(RelayRequest{"X", brackets + R"("{)", {}}));
}

// Compares whole strings, so key order and spacing are part of the contract. The JSON object sorts
// its keys, which is why "b" is written before "sceneName" although it was added later.
TEST(RelayMessagesOut, ExactBytes) {
  EXPECT_EQ(pong_message(), R"({"type":"pong"})");
  EXPECT_EQ(agent_status_message("connected"), R"({"status":"connected","type":"agent_status"})");
  EXPECT_EQ(agent_status_message("disconnected"),
            R"({"status":"disconnected","type":"agent_status"})");

  struct Case {
    std::string id;
    json data;
    // Without a status the requestStatus key is left out entirely, whereas null data is still
    // written as "responseData":null.
    std::optional<json> status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"id-7",
       nullptr,
       {},
       R"({"correlationId":"id-7","responseData":null,"type":"query_response"})"},
      {"c",
       json{{"sceneName", "A"}, {"b", {1, 2.5, true}}},
       {},
       R"({"correlationId":"c","responseData":{"b":[1,2.5,true],"sceneName":"A"},"type":"query_response"})"},
      {"q\"\\\n",
       "text",
       {},
       R"({"correlationId":"q\"\\\n","responseData":"text","type":"query_response"})"},
      {"ü",
       json::array(),
       {},
       R"({"correlationId":"ü","responseData":[],"type":"query_response"})"},
      // A refusal by OBS carries its status as it came, keys ascending.
      {"c-9", nullptr, json{{"result", false}, {"code", 601}, {"comment", "exists"}},
       R"({"correlationId":"c-9","requestStatus":{"code":601,"comment":"exists","result":false},"responseData":null,"type":"query_response"})"},
      {"c-10", json{{"k", 1}}, json{{"result", false}, {"code", 204}},
       R"({"correlationId":"c-10","requestStatus":{"code":204,"result":false},"responseData":{"k":1},"type":"query_response"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_response_message(c.id, c.data, c.status), c.expected);
}

// Each value is judged by itself: a token with a line break, a control byte or a non-ASCII byte
// drops only Authorization, and the other headers still go out. A tab is accepted. An empty api
// key means no header, but an empty token still gives "Bearer " with nothing after it.
TEST(HandshakeHeaders, OrderValuesAndInvalidOnesLeftOut) {
  struct Case {
    std::string token, api_key;
    std::vector<Header> expected;
  };
  // Follows the constant, so the expected headers stay right when the version changes.
  const std::string v(kAgentVersion);  // the project's version, from CMake
  const std::vector<Case> cases = {
      {"tok", "", {{"Authorization", "Bearer tok"}, {"x-agent-version", v}}},
      {"", "", {{"Authorization", "Bearer "}, {"x-agent-version", v}}},
      {"tok", "key", {{"Authorization", "Bearer tok"}, {"api-key", "key"}, {"x-agent-version", v}}},
      {"tok\r\nX-Evil: 1", "key", {{"api-key", "key"}, {"x-agent-version", v}}},
      {"tok", "k\x01", {{"Authorization", "Bearer tok"}, {"x-agent-version", v}}},
      {"t\tk", "k\x7f", {{"Authorization", "Bearer t\tk"}, {"x-agent-version", v}}},
      {"t\xc3\xa9", "", {{"x-agent-version", v}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handshake_headers(c.token, c.api_key), c.expected) << c.token;
}

TEST(Refusals, CodesReasonsAndLines) {
  // The extra parentheses keep the macro from splitting the braced initialiser at its commas.
  EXPECT_EQ(forbidden_refusal(),
            (Refusal{403, "unauthorized", "[Relay] connect rejected: 403 Forbidden"}));
  EXPECT_EQ(close_refusal(1008),
            (Refusal{1008, "auth_failed", "[Relay] closed: auth failed (1008)"}));
  EXPECT_EQ(close_refusal(4000),
            (Refusal{4000, "version_too_old", "[Relay] closed: version too old (4000)"}));
  EXPECT_EQ(close_refusal(4001),
            (Refusal{4001, "version_blocked", "[Relay] closed: version blocked (4001)"}));
  // Codes that are no refusal, and a close without any code. 3999 and 4002 lie just outside the
  // two refused 4000 codes, so matching a wider range would fail here.
  for (std::optional<std::uint16_t> ordinary :
       {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{1000},
        std::optional<std::uint16_t>{1001}, std::optional<std::uint16_t>{1011},
        std::optional<std::uint16_t>{4002}, std::optional<std::uint16_t>{3999}}) {
    EXPECT_EQ(close_refusal(ordinary), std::nullopt);
  }
}

TEST(LogForms, IdentifierFormAndPrintable) {
  // The quotes tell a real id from a missing one: an id spelled none would appear in quotes, the
  // absent one without.
  EXPECT_EQ(correlation_id_form("id-7"), "\"id-7\"");
  EXPECT_EQ(correlation_id_form(std::nullopt), "none");
  EXPECT_EQ(correlation_id_form("a\"b\\c\nd"), R"("a\"b\\c\nd")");
  EXPECT_EQ(printable("GetVersion"), "GetVersion");
  // A control byte becomes \x and two hex digits, so a newline (0x0a) cannot start a new log line.
  // Bytes of UTF-8 letters, as in the next check, pass unchanged.
  EXPECT_EQ(printable("Get\nVersion\x7f"), "Get\\x0aVersion\\x7f");
  EXPECT_EQ(printable("sc\xc3\xa8ne"), "sc\xc3\xa8ne");
}

}  // namespace
}  // namespace sorvel::relay
