// The obs-websocket messages, byte for byte, and the readers' defaults.

#include "obs_client/messages.hpp"

#include "core/json_depth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace sorvel::obs {
namespace {

using nlohmann::json;

// Compares the text made by the message builders with fixed strings, and checks what the readers
// return for well-formed, odd and oversized input. Most tests walk a table and stream the row's
// text or name into the assertion, so a failure shows which row broke. Incoming text goes through
// parse_message, which gives an optional JSON value for message_op or read_request_response to
// read. Text beyond the bounds gives nothing there, and oversized_request_id scans the raw text
// instead. The salt and challenge here are shared by the authentication vector and the Identify
// test.
const char* const kSalt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
const char* const kChallenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";

TEST(ObsMessages, Base64FollowsRfc4648) {
  struct Case {
    std::string in, out;
  };
  // One leftover byte gives two characters and "==", two give three and "=". The bytes ff fe fd
  // split into the six-bit values 63, 63, 59, 61, hence "//79", which pins the standard alphabet
  // rather than the URL one. The two-NUL input passes its length explicitly, because a string
  // built from the literal alone would end at the first NUL.
  for (const Case& c :
       {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
        Case{"\xff\xfe\xfd", "//79"}, Case{std::string("\0\0", 2), "AAA="}}) {
    // The span only borrows the bytes of c.in, so it must not outlive the row. Its length comes
    // from size(), which keeps embedded NULs.
    auto bytes = std::span(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size());
    EXPECT_EQ(base64_encode(bytes), c.out) << c.in;
  }
}

TEST(ObsMessages, PublishedAuthenticationVector) {
  // Checks the intermediate secret apart from the final answer: if only the second expectation
  // fails, the step that mixes in the challenge is the place to look.
  EXPECT_EQ(authentication_secret("supersecretpassword", kSalt),
            "H1IfVz1pSREUQzbFTVnX/Tyb+gMhMik5x7yUBCY0PTs=");
  EXPECT_EQ(compute_authentication("supersecretpassword", kSalt, kChallenge),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST(ObsMessages, AuthenticationUsesThePasswordAsGiven) {
  auto plain = compute_authentication("pw", "s", "c");
  // A 32-byte digest in base64 is ten full groups plus two leftover bytes: 11 times 4 characters,
  // 44 with one "=".
  EXPECT_EQ(plain.size(), 44u);
  // A leading and a trailing space each change the answer, so the password must not be trimmed on
  // its way to the digest.
  EXPECT_NE(compute_authentication(" pw", "s", "c"), plain);
  EXPECT_NE(compute_authentication("pw ", "s", "c"), plain);
  EXPECT_EQ(compute_authentication("", "", "").size(), 44u);
  // password and salt are joined with no separator
  EXPECT_EQ(compute_authentication("pw", "s", "c"), compute_authentication("p", "ws", "c"));
}

TEST(ObsMessages, UrlInsertsTheHostAsGiven) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string url;
  };
  // The host is neither checked nor bracketed: an IPv6 address has to arrive with its brackets, as
  // in the third row, since the fourth comes out with address and port run together. An empty host
  // and port 0 pass through as well.
  for (const Case& c : {Case{"localhost", 4455, "ws://localhost:4455"},
                        Case{"192.168.1.20", 4455, "ws://192.168.1.20:4455"},
                        Case{"[::1]", 4456, "ws://[::1]:4456"}, Case{"::1", 4455, "ws://::1:4455"},
                        Case{"", 0, "ws://:0"}, Case{"obs.local", 65535, "ws://obs.local:65535"}}) {
    EXPECT_EQ(obs_url(c.host, c.port), c.url);
  }
}

TEST(ObsMessages, IdentifyChoosesItsForm) {
  // nlohmann::json keeps object keys sorted, so "d" comes before "op" and "authentication" before
  // "rpcVersion" whatever order the builder sets them in.
  const std::string with_auth = R"({"d":{"authentication":")" +
                                compute_authentication("pw", kSalt, kChallenge) +
                                R"(","rpcVersion":1},"op":1})";
  const std::string without = R"({"d":{"rpcVersion":1},"op":1})";
  json auth_hello = {{"op", 0},
                     {"d",
                      {{"authentication", {{"challenge", kChallenge}, {"salt", kSalt}}},
                       {"obsWebSocketVersion", "5.1.0"},
                       {"rpcVersion", 1}}}};
  struct Case {
    const char* name;
    std::string password;
    json hello;
    std::string identify;
  };
  // The authentication member appears only when the password is not empty and the Hello carries an
  // authentication object. Every other row, down to a Hello that is an array, still yields a valid
  // Identify without it instead of an error.
  const Case cases[] = {
      {"password and auth object", "pw", auth_hello, with_auth},
      {"empty password, auth asked", "", auth_hello, without},
      {"no authentication member", "pw", json{{"op", 0}, {"d", {{"rpcVersion", 1}}}}, without},
      {"authentication null", "pw", json{{"op", 0}, {"d", {{"authentication", nullptr}}}}, without},
      {"authentication a string", "pw", json{{"op", 0}, {"d", {{"authentication", "x"}}}}, without},
      {"d not an object", "pw", json{{"op", 0}, {"d", 3}}, without},
      {"no d", "pw", json{{"op", 0}}, without},
      {"hello not an object", "pw", json::array({1, 2}), without},
  };
  for (const Case& c : cases)
    EXPECT_EQ(identify_message(c.password, c.hello), c.identify) << c.name;
}

TEST(ObsMessages, IdentifyWithOddSaltAndChallenge) {
  // Wraps the given authentication value in a Hello and takes the answer back out of the Identify
  // text. If the builder left the member out, get<std::string>() would meet a null and throw, so
  // the test cannot pass by accident.
  auto identify_auth = [](const json& authentication) {
    json hello = {{"op", 0}, {"d", {{"authentication", authentication}}}};
    return json::parse(identify_message("pw", hello))["d"]["authentication"].get<std::string>();
  };
  // A salt that is a number counts as empty: the secret is the digest of the password alone.
  EXPECT_EQ(identify_auth({{"salt", 12}, {"challenge", "c"}}),
            compute_authentication("pw", "", "c"));
  // A null challenge reads as empty while the valid salt beside it is still used: one bad member
  // does not discard the other.
  EXPECT_EQ(identify_auth({{"salt", "s"}, {"challenge", nullptr}}),
            compute_authentication("pw", "s", ""));
  // Missing members count as empty too; the agent does not fail.
  EXPECT_EQ(identify_auth(json::object()), compute_authentication("pw", "", ""));
  // Only the salt is missing here, and the result equals that of the numeric salt above: absent
  // and wrongly typed members are treated alike.
  EXPECT_EQ(identify_auth({{"challenge", "c"}}), compute_authentication("pw", "", "c"));
}

TEST(ObsMessages, RequestBytes) {
  struct Case {
    std::string type, id;
    std::optional<json> data;
    std::string text;
  };
  // Absent data is written as an explicit null, while an empty object stays {}, so the two remain
  // distinct on the wire. Non-ASCII text goes out as plain UTF-8 and only the quotes are escaped.
  // Empty type and id are not refused.
  const Case cases[] = {
      {"GetVersion", "id-1", std::nullopt,
       R"({"d":{"requestData":null,"requestId":"id-1","requestType":"GetVersion"},"op":6})"},
      {"CreateScene", "x", json{{"sceneName", "Ünïcode \"q\""}, {"a", 1.5}},
       R"({"d":{"requestData":{"a":1.5,"sceneName":"Ünïcode \"q\""},"requestId":"x","requestType":"CreateScene"},"op":6})"},
      {"", "", json::object(),
       R"({"d":{"requestData":{},"requestId":"","requestType":""},"op":6})"},
  };
  for (const Case& c : cases) EXPECT_EQ(request_message(c.type, c.id, c.data), c.text);
}

TEST(ObsMessages, RequestIdsAreFreshVersion4Uuids) {
  // The third group starts with the version digit 4. The fourth starts with the variant bits 10
  // followed by two free bits, which allows 8, 9, a or b.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    auto id = new_request_id();
    // Stops the test on a wrong length, which also keeps the id[19] below in range.
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    // Index 19 is the first character of the fourth group: 8 + 4 + 4 digits and three hyphens come
    // before it.
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));  // all four drawn in 2000 tries
}

TEST(ObsMessages, OpCountsOnlyAsANonNegativeInteger) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> op;
  };
  // What counts is the type the parser gives the number, not its value: 7.0 and 7e0 become
  // floating point and -0 a signed integer, so all three are refused although they equal whole
  // numbers. The last row is 2^64 - 1, the largest value std::uint64_t holds.
  for (const Case& c :
       {Case{R"({"op":7})", 7}, Case{R"({"op":0})", 0}, Case{R"({"op":7.0})", std::nullopt},
        Case{R"({"op":"7"})", std::nullopt}, Case{R"({"op":-1})", std::nullopt},
        Case{R"({"op":-0})", std::nullopt}, Case{R"({"op":7e0})", std::nullopt},
        Case{R"({"op":null})", std::nullopt}, Case{R"({"d":{}})", std::nullopt},
        Case{R"([7])", std::nullopt}, Case{R"(7)", std::nullopt},
        Case{R"({"op":18446744073709551615})", 18446744073709551615ull}}) {
    // Each row is valid JSON, so parsing has to succeed, and a missing op is then the decision of
    // message_op alone.
    auto message = parse_message(c.text);
    ASSERT_TRUE(message) << c.text;
    EXPECT_EQ(message_op(*message), c.op) << c.text;
  }
}

TEST(ObsMessages, ParseRejectsWhatIsNotJson) {
  // Covers empty and cut-off text, a stray closing brace after a complete object, bytes that are
  // not UTF-8, and single quotes. Trailing text is therefore an error, though the whitespace
  // around the message below is not.
  for (std::string text : {"", "{", "op=7", "{\"op\":7}}", "\xff\xfe", "{'op':7}"}) {
    EXPECT_FALSE(parse_message(text)) << text;
  }
  EXPECT_TRUE(parse_message(" {\"op\":7} "));
}

// The reader copies responseData and the relay writes it: both recurse once per level, so a
// frame nested deeper than the bound is unusable instead of a stack overflow.
TEST(ObsMessages, ParseRejectsNestingBeyondTheBound) {
  // Level 1 is the message and level 2 is "d", so the brackets supply the remaining levels - 2; a
  // request for 5 levels writes "[[[]]]". The argument must be at least 2, or the unsigned
  // subtraction wraps.
  auto response_nested = [](std::size_t levels) {  // the message itself is the first level
    const std::size_t inner = levels - 2;
    return R"({"op":7,"d":{"requestId":"r","responseData":)" + std::string(inner, '[') +
           std::string(inner, ']') + "}}";
  };
  auto at_bound = parse_message(response_nested(kMaxJsonDepth));
  ASSERT_TRUE(at_bound);
  // Reads the deepest accepted message too, because the reader's copy recurses through it and has
  // to cope at the bound itself.
  EXPECT_EQ(read_request_response(*at_bound).request_id, "r");
  EXPECT_FALSE(parse_message(response_nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parse_message(response_nested(200000)));
}

TEST(ObsMessages, NegotiatedRpcVersionAsCompactText) {
  // The version comes back as JSON text, not as a number, so a missing one is the word "null" and
  // an unexpected object is still returned, with its keys sorted.
  EXPECT_EQ(negotiated_rpc_version(json::parse(R"({"op":2,"d":{"negotiatedRpcVersion":1}})")), "1");
  EXPECT_EQ(negotiated_rpc_version(json::parse(R"({"op":2,"d":{}})")), "null");
  EXPECT_EQ(negotiated_rpc_version(json::parse(R"({"op":2})")), "null");
  EXPECT_EQ(
      negotiated_rpc_version(json::parse(R"({"d":{"negotiatedRpcVersion":{"b":1,"a":[2]}}})")),
      R"({"a":[2],"b":1})");
}

TEST(ObsMessages, RequestResponseReading) {
  struct Case {
    const char* text;
    std::string id;
    json data;
    std::optional<json> status;
  };
  // The status is filled only when "result" is the boolean false; true, the string "false", 0 and
  // a missing status leave it empty. The fields are read independently: a numeric requestId
  // becomes "" yet its responseData is kept, and a failed request can still carry data, as in row
  // "d". Missing data is a JSON null.
  const Case cases[] = {
      {R"({"op":7,"d":{"requestId":"a","responseData":{"x":[1,2]},"requestStatus":{"result":true,"code":100}}})",
       "a", json{{"x", {1, 2}}}, std::nullopt},
      {R"({"op":7})", "", nullptr, std::nullopt},
      {R"({"op":7,"d":{"requestId":5,"responseData":"kept"}})", "", "kept", std::nullopt},
      {R"({"op":7,"d":{"requestId":"b"}})", "b", nullptr, std::nullopt},
      // A failure keeps its status as it came, so it cannot pass for a success.
      {R"({"op":7,"d":{"requestId":"c","requestStatus":{"code":204,"comment":"Your request type is not valid.","result":false}}})",
       "c", nullptr,
       json{{"code", 204}, {"comment", "Your request type is not valid."}, {"result", false}}},
      {R"({"op":7,"d":{"requestId":"d","requestStatus":{"code":600,"result":false,"extra":[1]},"responseData":{"y":1}}})",
       "d", json{{"y", 1}}, json{{"code", 600}, {"extra", {1}}, {"result", false}}},
      {R"({"op":7,"d":{"requestId":"e","requestStatus":{"result":"false"}}})", "e", nullptr,
       std::nullopt},
      {R"({"op":7,"d":{"requestId":"f","requestStatus":{"result":0}}})", "f", nullptr,
       std::nullopt},
      {R"({"op":7,"d":[1]})", "", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // Parses with the library directly, so the depth and value bounds of parse_message play no
    // part here.
    auto r = read_request_response(json::parse(c.text));
    EXPECT_EQ(r.request_id, c.id) << c.text;
    EXPECT_EQ(r.response_data, c.data) << c.text;
    EXPECT_EQ(r.request_status, c.status) << c.text;
  }
}

// A message of OBS with more values than the bound is never parsed (60 MiB of "[{},{},…]"
// took gigabytes); what can be read of it without building anything is its request id.
TEST(ObsMessages, MessagesBeyondTheValueBoundAreNotParsedButTheirRequestIdIsFound) {
  // Puts the requestId ahead of the long list, so a scan from the front meets it before the items.
  // Three items give "[{},{},{}]".
  auto with_items = [](std::size_t items) {
    std::string list = "[";
    for (std::size_t i = 0; i < items; ++i) list += i ? ",{}" : "{}";
    list += "]";
    return R"({"d":{"requestId":"r-1","requestStatus":{"code":100,"result":true},)"
           R"("requestType":"GetSceneItemList","responseData":{"sceneItems":)" +
           list + "}},\"op\":7}";
  };
  // Each item is two values ("{}" and its comma); the rest of the message is 19.
  const std::string at_bound = with_items((kMaxObsValues - 19) / 2);
  // The bound is inclusive, and the check on the raw text has to agree with parse_message on both
  // sides of it.
  ASSERT_TRUE(within_message_bounds(at_bound));
  auto parsed = parse_message(at_bound);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(read_request_response(*parsed).request_id, "r-1");
  // One more item adds two values, which passes the bound even when the division above rounded
  // down. With a bound of 100, 40 items would make 99 values and 41 would make 101.
  const std::string over = with_items((kMaxObsValues - 19) / 2 + 1);
  EXPECT_FALSE(within_message_bounds(over));
  EXPECT_FALSE(parse_message(over));
  EXPECT_EQ(oversized_request_id(over), "r-1");
}

TEST(ObsMessages, TheRequestIdOfAnOversizedMessageIsOnlyThatOfD) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"d":{"requestId":"a"},"op":7})", "a"},
      {R"({"op":7,"d":{"responseData":[1,{"requestId":"inner"}],"requestId":"late"}})", "late"},
      {R"({"d":{"request\u0049d":"escaped-key","x":1}})", "escaped-key"},
      {R"({"d":{"requestId":"a\"b\u00e9"}})", "a\"b\xc3\xa9"},
      {R"({"requestId":"top","d":{"x":"requestId"}})", std::nullopt},
      {R"({"e":{"requestId":"other"}})", std::nullopt},
      {R"({"d":{"requestId":7}})", std::nullopt},
      {R"({"d":[{"requestId":"in-array"}]})", std::nullopt},
      {R"([{"d":{"requestId":"in-array"}}])", std::nullopt},
      // found before the text goes wrong: the scan never reads further
      {R"({"d":{"requestId":"early","responseData":[[[)", "early"},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(oversized_request_id(text), id) << text;
}

}  // namespace
}  // namespace sorvel::obs
