// The local service's obs-websocket side: what an obs-websocket client sends to "/dev/obs" and
// what it gets back for the agent's query responses.

#include "dev_service/obs_gateway.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvel::dev {
namespace {

using nlohmann::json;

// The table pins down how the text of one client message maps to a GatewayMessage alternative.
// Malformed input comes back as a GatewayViolation value holding a close code, so the test needs
// no connection.
TEST(ObsGateway, ReadsIdentifyAndRequestsAndNamesViolations) {
  struct Case {
    std::string text;
    GatewayMessage expected;
  };
  // The text stays empty because the loop below compares violations by close code alone.
  auto violation = [](std::uint16_t code) { return GatewayViolation{code, ""}; };
  // Near misses fix which code wins. A "rpcVersion" of "1" has the wrong type, while 2 has the
  // right type but is unsupported. An "op" given as the string "6" counts as missing, not as a
  // wrong type. "[]" is valid JSON but no object, so it gets the decode error, as "nonsense" does.
  // A "requestData" of [1] is no violation: the request is kept and its data reads as absent.
  const std::vector<Case> cases = {
      {R"({"op":1,"d":{"rpcVersion":1}})", GatewayIdentify{1}},
      {R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":0}})", GatewayIdentify{1}},
      {R"({"op":1,"d":{"rpcVersion":2}})", violation(obs_close::kUnsupportedRpcVersion)},
      {R"({"op":1,"d":{"rpcVersion":"1"}})", violation(obs_close::kInvalidDataFieldType)},
      {R"({"op":1,"d":{}})", violation(obs_close::kMissingDataField)},
      {R"({"op":3,"d":{}})", GatewayReidentify{}},
      {R"({"op":6,"d":{"requestType":"GetVersion","requestId":"r1"}})",
       GatewayRequest{"GetVersion", "r1", std::nullopt}},
      {R"({"op":6,"d":{"requestType":"SetCurrentProgramScene","requestId":"r2","requestData":{"sceneName":"A"}}})",
       GatewayRequest{"SetCurrentProgramScene", "r2", json{{"sceneName", "A"}}}},
      {R"({"op":6,"d":{"requestType":"X","requestId":"r3","requestData":[1]}})",
       GatewayRequest{"X", "r3", std::nullopt}},
      {R"({"op":6,"d":{"requestType":"X"}})", violation(obs_close::kMissingDataField)},
      {R"({"op":6,"d":{"requestType":5,"requestId":"r"}})",
       violation(obs_close::kInvalidDataFieldType)},
      {R"({"op":8,"d":{}})", violation(obs_close::kUnknownOpCode)},
      {R"({"op":"6","d":{}})", violation(obs_close::kMissingDataField)},
      {R"({"op":6})", violation(obs_close::kMissingDataField)},
      {"nonsense", violation(obs_close::kMessageDecodeError)},
      {"[]", violation(obs_close::kMessageDecodeError)},
  };
  for (const auto& c : cases) {
    auto got = read_gateway_message(c.text);
    // This must be fatal: std::get below throws if the expected value holds another alternative.
    // For GatewayIdentify and GatewayReidentify it is the whole check, so their contents are not
    // compared.
    ASSERT_EQ(got.index(), c.expected.index()) << c.text;
    if (auto* v = std::get_if<GatewayViolation>(&got)) {
      EXPECT_EQ(v->close_code, std::get<GatewayViolation>(c.expected).close_code) << c.text;
    } else if (auto* r = std::get_if<GatewayRequest>(&got)) {
      const auto& e = std::get<GatewayRequest>(c.expected);
      EXPECT_EQ(r->request_type, e.request_type);
      EXPECT_EQ(r->request_id, e.request_id);
      EXPECT_EQ(r->request_data, e.request_data) << c.text;
    }
  }
}

// Comparing whole strings also fixes the key order. nlohmann::json sorts object keys, hence "d"
// before "op" in each expected text.
TEST(ObsGateway, MessagesByteForByte) {
  EXPECT_EQ(gateway_hello(), R"({"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1},"op":0})");
  EXPECT_EQ(gateway_identified(), R"({"d":{"negotiatedRpcVersion":1},"op":2})");

  GatewayRequest plain{"GetVersion", "r1", std::nullopt};
  GatewayRequest with_data{"SetCurrentProgramScene", "r2", json{{"sceneName", "A"}}};
  // The client's own id "r1" does not travel; "dev-1" takes its place. Without request data the
  // "requestData" key is left out, not sent as null.
  EXPECT_EQ(relay_request_message("dev-1", plain),
            R"({"correlationId":"dev-1","requestType":"GetVersion"})");
  EXPECT_EQ(
      relay_request_message("dev-2", with_data),
      R"({"correlationId":"dev-2","requestData":{"sceneName":"A"},"requestType":"SetCurrentProgramScene"})");

  struct Case {
    json query_response;
    std::string expected;
  };
  // A response without "requestStatus" counts as success and gets code 100. A null "responseData"
  // drops the key from the client's message.
  const std::vector<Case> cases = {
      {json::parse(
           R"({"correlationId":"dev-1","responseData":{"obsVersion":"29.0.2"},"type":"query_response"})"),
       R"({"d":{"requestId":"r1","requestStatus":{"code":100,"result":true},"requestType":"GetVersion","responseData":{"obsVersion":"29.0.2"}},"op":7})"},
      {json::parse(R"({"correlationId":"dev-1","responseData":null,"type":"query_response"})"),
       R"({"d":{"requestId":"r1","requestStatus":{"code":100,"result":true},"requestType":"GetVersion"},"op":7})"},
      // A refusal by OBS reaches the client as OBS gave it.
      {json::parse(
           R"({"correlationId":"dev-1","requestStatus":{"code":204,"comment":"unknown","result":false},"responseData":null,"type":"query_response"})"),
       R"({"d":{"requestId":"r1","requestStatus":{"code":204,"comment":"unknown","result":false},"requestType":"GetVersion"},"op":7})"},
  };
  // "requestId" and "requestType" come from the original request, so the client sees "r1" again
  // and not "dev-1".
  for (const auto& c : cases)
    EXPECT_EQ(request_response_message(plain, c.query_response), c.expected);

  // This failure is built from the request alone, with no query response, yet has the same op 7
  // shape.
  EXPECT_EQ(
      failed_response_message(plain, obs_status::kNotReady, "no agent connected"),
      R"({"d":{"requestId":"r1","requestStatus":{"code":207,"comment":"no agent connected","result":false},"requestType":"GetVersion"},"op":7})");
}

}  // namespace
}  // namespace sorvel::dev
