// obs-websocket frames from OBS: reading never throws and yields what the message rules say;
// the Identify and Request the agent writes are compact, sorted, and carry exactly what was put
// in; authentication strings are always 44 characters of Base64 of the right digest.

#include "core/json_codec.hpp"
#include "core/json_depth.hpp"
#include "fuzz_check.hpp"
#include "obs_client/messages.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <vector>

using nlohmann::json;
using namespace sorvel::obs;

namespace {

// A missing key and a parent that is not an object both give the shared null, so lookups can be
// chained without checks between them. The result is a reference into v, so v must outlive it.
const json& at(const json& v, const char* key) {
  static const json null_value;
  return v.is_object() && v.contains(key) ? v.at(key) : null_value;
}

// Each character adds six bits, and a byte is taken off the top once eight are waiting. "TWE="
// gives 19 and 22, so 1238 with 12 bits; 1238 >> 4 is 77 ('M'), and four bits stay for the next
// character. Bits already taken are not cleared: the mask drops them. Padding ends the loop, and
// leftover bits are discarded.
std::vector<unsigned char> base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<unsigned char> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    FUZZ_CHECK(v >= 0, "Base64 uses the standard alphabet");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// Equal values of the same kinds all the way down: nlohmann's == holds 1 == 1.0 and -0 == 0, but
// the op rules and the written text tell them apart.
bool same_kinds(const json& a, const json& b) {
  // The size comparison also bounds the loops below, which index and step through b by the length
  // of a.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_kinds(a[i], b[i])) return false;
    }
  } else if (a.is_object()) {
    // nlohmann's default object keeps its keys sorted, so two equal objects can be walked in step
    // whatever order their texts had.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_kinds(*ia, *ib)) return false;
    }
  }
  return a == b;
}

// Parsing drops spacing and sorts the keys, so writing the value again gives the same text only if
// it was compact and sorted already. {"b":1,"a":2} comes back as {"a":2,"b":1} and fails.
bool compact_sorted(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  return !v.is_discarded() && v.dump() == text;
}

void check_reading(std::string_view text) {
  json reference;
  const std::size_t depth = sorvel::fuzz::parsed_depth(text, reference);
  auto parsed = parse_message(text);
  // Depth 0 means the text did not parse; a bare scalar counts as 1. The return keeps a discarded
  // or too deep reference away from the recursive comparison and the writing below.
  if (depth == 0 || depth > sorvel::kMaxJsonDepth) {
    FUZZ_CHECK(!parsed, "text that is not JSON, or nested too deep to copy, is unusable");
    return;
  }
  FUZZ_CHECK(parsed && same_kinds(*parsed, reference), "JSON reads as nlohmann reads it");
  FUZZ_CHECK(sorvel::write_json(*parsed) == sorvel::compact_json(reference),
             "and is written as nlohmann writes it");
  const json& message = *parsed;

  auto op = message_op(message);
  const json& op_value = at(message, "op");
  // A negative number, 1.0, "1" and a missing op all have to give no value, because none of them
  // is stored as an unsigned integer.
  FUZZ_CHECK(op.has_value() == op_value.is_number_unsigned(), "op only as a plain integer");
  if (op) FUZZ_CHECK(*op == op_value.get<std::uint64_t>(), "op value");

  // Without a "d" object this is null, and so is every lookup made through it. A missing
  // negotiatedRpcVersion is therefore expected as the text null, not as an empty string.
  const json& d = at(message, "d");
  FUZZ_CHECK(negotiated_rpc_version(message) == at(d, "negotiatedRpcVersion").dump(),
             "negotiated version as compact JSON");

  RequestResponse response = read_request_response(message);
  const json& id = at(d, "requestId");
  FUZZ_CHECK(response.request_id == (id.is_string() ? id.get<std::string>() : std::string()),
             "requestId, or empty");
  FUZZ_CHECK(response.response_data == at(d, "responseData"), "responseData whole, or null");
  const json& status = at(d, "requestStatus");
  // Only a literal false counts as failure. A missing status or a missing result looks up as null,
  // which differs from false, so no status is expected then.
  const bool failed = at(status, "result") == json(false);
  FUZZ_CHECK(response.request_status.has_value() == failed &&
                 (!failed || *response.request_status == status),
             "requestStatus kept exactly when it reports a failure");
}

void check_writing(FuzzedDataProvider& in, const json& hello) {
  // Strings the agent writes come from JSON (the relay) or the user: valid UTF-8.
  auto text = [&](std::size_t max) {
    std::string s = in.ConsumeRandomLengthString(max);
    try {
      (void)json(s).dump();
    } catch (const json::exception&) {
      // The replacing writer returns a whole JSON string, quotes and escapes included, so the
      // result can be longer than max. A lone FF byte becomes a quote, U+FFFD and a quote: five
      // bytes.
      s = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return s;
  };
  const std::string password = text(32);
  const std::string identify = identify_message(password, hello);
  FUZZ_CHECK(compact_sorted(identify), "Identify is compact with sorted keys");
  json read = json::parse(identify);
  FUZZ_CHECK(read["op"] == 1 && read["d"]["rpcVersion"] == 1, "Identify op and rpcVersion");
  const json& auth = at(at(hello, "d"), "authentication");
  const bool with_auth = !password.empty() && auth.is_object();
  // rpcVersion is the one member that is always there; authentication makes it two. An empty
  // password leaves it out even when the Hello asks for it.
  FUZZ_CHECK(read["d"].size() == (with_auth ? 2u : 1u), "authentication only when asked and set");
  if (with_auth) {
    // A salt or challenge that is absent or not a string counts as empty text, so an incomplete
    // authentication object still has one expected answer.
    auto str = [](const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
    const std::string expected =
        compute_authentication(password, str(at(auth, "salt")), str(at(auth, "challenge")));
    FUZZ_CHECK(read["d"]["authentication"] == expected, "authentication of this Hello");
  }

  const std::string salt = in.ConsumeRandomLengthString(32);
  const std::string challenge = in.ConsumeRandomLengthString(32);
  const std::string a = compute_authentication(password, salt, challenge);
  // 32 bytes make eleven groups of four characters, hence 44. The last group holds two bytes, so
  // it ends in a single '='.
  FUZZ_CHECK(a.size() == 44 && a.back() == '=' && base64_decode(a).size() == 32,
             "authentication is Base64 of a 32-byte digest");
  FUZZ_CHECK(a == compute_authentication(password, salt, challenge), "and deterministic");

  const std::string bytes = in.ConsumeRandomLengthString(64);
  const std::span<const unsigned char> span(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            bytes.size());
  const std::string encoded = base64_encode(span);
  // Rounds up to whole groups of three bytes: 0 bytes give 0 characters, 1 gives 4, and 4 give (4
  // + 2) / 3 * 4 = 8.
  FUZZ_CHECK(encoded.size() == (bytes.size() + 2) / 3 * 4, "Base64 length");
  FUZZ_CHECK(base64_decode(encoded) == std::vector<unsigned char>(span.begin(), span.end()),
             "Base64 decodes back");

  const std::string type = text(32);
  const std::string request_id = new_request_id();
  // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 carries the variant. The
  // size is checked first, so both indexes exist.
  FUZZ_CHECK(request_id.size() == 36 && request_id[14] == '4' &&
                 std::string_view("89ab").find(request_id[19]) != std::string_view::npos,
             "request ids are version-4 UUIDs");
  std::optional<json> data;
  if (hello.is_object() && in.ConsumeBool()) data = hello;
  const std::string request = request_message(type, request_id, data);
  FUZZ_CHECK(compact_sorted(request), "Request is compact with sorted keys");
  json r = json::parse(request);
  // Three members are expected even without data, since requestData is then written as null and
  // not left out.
  FUZZ_CHECK(r["op"] == 6 && r["d"].size() == 3 && r["d"]["requestType"] == type &&
                 r["d"]["requestId"] == request_id,
             "Request members");
  FUZZ_CHECK(r["d"]["requestData"] == (data ? json::parse(data->dump()) : json(nullptr)),
             "request data travels whole, null when absent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bytes up to the first NUL are a frame from OBS; the rest feeds the writers.
  const std::string_view all = sorvel::fuzz::as_text(data, size);
  // Without a NUL the whole input is the frame and the writers run on an empty provider. The frame
  // itself holds no NUL, so the context prints in full.
  const std::size_t nul = all.find('\0');
  const std::string_view frame = all.substr(0, nul);
  sorvel::fuzz::context = std::string(frame);
  check_reading(frame);

  json hello;
  // A frame that does not parse has depth 0 and passes this test, so the discarded value needs its
  // own check below. Either way the writers get null as the Hello.
  if (sorvel::fuzz::parsed_depth(frame, hello) > sorvel::kMaxJsonDepth) hello = nullptr;
  if (hello.is_discarded()) hello = nullptr;
  const std::string_view rest = nul == std::string_view::npos ? "" : all.substr(nul + 1);
  FuzzedDataProvider in(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  check_writing(in, hello);
  return 0;
}
