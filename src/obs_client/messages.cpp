/*
 * Builds the agent's outgoing obs-websocket messages as text and takes the incoming ones apart,
 * keeping no state between calls but a per-thread pool of random bytes. Incoming text goes through
 * parse_message, which checks its depth and value count before building a tree; message_op,
 * negotiated_rpc_version and read_request_response then work on such a tree. Text beyond the
 * bounds can go to oversized_request_id instead, which streams over it and keeps just the id, so
 * that the request can still be answered.
 */
#include "obs_client/messages.hpp"

#include "core/json_codec.hpp"
#include "core/json_depth.hpp"
#include "core/json_text.hpp"
#include "core/platform.hpp"

#include <openssl/evp.h>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace sorvel::obs {

using nlohmann::json;

std::string obs_url(std::string_view host, std::uint16_t port) {
  return "ws://" + std::string(host) + ":" + std::to_string(port);
}

std::string base64_encode(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters: 32 bytes give (32 + 2) / 3 * 4 = 44.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for fewer than three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left over gives two characters and "==", two give three characters and "=". The
  // absent low bytes count as zero: the single byte 0x4D becomes 0x4D0000, whose first two groups
  // are 19 and 16, so "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// Encodes the 32 raw digest bytes, not their hexadecimal form.
std::string base64_sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    throw std::runtime_error("SHA-256 unavailable");  // only when OpenSSL itself is broken
  }
  return base64_encode(digest);
}

}  // namespace

std::string authentication_secret(std::string_view password, std::string_view salt) {
  return base64_sha256(std::string(password) + std::string(salt));
}

std::string compute_authentication(std::string_view password, std::string_view salt,
                                   std::string_view challenge) {
  // The secret enters the second hash as its 44-character Base64 text, not as the digest's bytes;
  // OBS hashes the same text, so any other form would not match.
  return base64_sha256(authentication_secret(password, salt) + std::string(challenge));
}

std::string identify_message(std::string_view password, const json& hello) {
  json d = {{"rpcVersion", 1}};
  const json& auth = member(member(hello, "d"), "authentication");
  // An empty password is no error here: Identify is still built, just without the field.
  if (!password.empty() && auth.is_object()) {
    d["authentication"] = compute_authentication(password, text_or_empty(member(auth, "salt")),
                                                 text_or_empty(member(auth, "challenge")));
  }
  return compact_json(json{{"d", std::move(d)}, {"op", op::identify}});
}

std::string new_request_id() {
  // Drawn 64 identifiers at a time: a system call per request would be a noticeable share of a
  // relayed request's cost.
  thread_local std::array<unsigned char, 16 * 64> pool{};
  // Starting at the end makes the first call on each thread fill the pool. Since pool and position
  // belong to the thread, no lock is needed.
  thread_local std::size_t used = pool.size();
  // Equality is enough: used moves in steps of 16 and the pool's size is a multiple of 16, so it
  // cannot be stepped over.
  if (used == pool.size()) {
    platform::random_bytes(pool);
    // Reset only after the fill: were random_bytes to throw, the next call would fill again
    // instead of handing out the zeros left by used identifiers.
    used = 0;
  }
  std::array<unsigned char, 16> b{};
  std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), b.size(), b.begin());
  std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), b.size(), 0);  // used once only
  used += b.size();
  // Only the high four bits are replaced, so 0xab becomes 0x4b; the other bits stay random.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  // The top two bits become 10, so this byte's first digit is 8, 9, a or b.
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens,
    // the 36 reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string request_message(std::string_view request_type, std::string_view request_id,
                            std::optional<json> request_data) {
  json message = json::object();
  // The new member starts as null and becomes an object at the first keyed access below.
  json& d = message["d"];
  d["requestData"] = request_data ? std::move(*request_data) : json(nullptr);
  d["requestId"] = request_id;
  d["requestType"] = request_type;
  message["op"] = op::request;
  return write_json(message);
}

bool within_message_bounds(std::string_view text) {
  return json_shape_within(text, kMaxJsonDepth, kMaxObsValues);
}

std::optional<json> parse_message(std::string_view text) {
  // Nothing comes back both for text beyond the bounds and for text that is not JSON; a caller
  // that must tell them apart asks within_message_bounds.
  if (!within_message_bounds(text)) return std::nullopt;
  return read_json(text);
}

namespace {

namespace bj = boost::json;

// Parse events that build nothing: only the text of "d"."requestId" is kept, and the parse
// stops once it is found.
class RequestIdFinder {
 public:
  // Boost's basic_parser requires these four limits of its handler; the largest size_t leaves the
  // sizes unlimited in practice.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  std::optional<std::string> found;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return open(false); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code&) { return open(true); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  // The parser may deliver one string in several pieces, with the last in on_string, so the id is
  // gathered in text_ until then.
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (at_request_id()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!at_request_id()) return value();
    text_.append(s.data(), s.size());
    found = std::move(text_);
    // The parser needs an error code set whenever a handler returns false; this one only marks the
    // early stop.
    ec = bj::error::extra_data;  // done: end the parse here
    return false;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return value(); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return value(); }
  bool on_double(double, bj::string_view, bj::error_code&) { return value(); }
  bool on_bool(bool, bj::error_code&) { return value(); }
  bool on_null(bj::error_code&) { return value(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // The top-level object is depth 1; "d" (an object in it) is depth 2.
  bool open(bool object) {
    // Decided before depth_ and key_ change below. In {"d":{"requestId":"x"}} the outer object
    // opens at depth 0 and sets top_object_; the inner one opens at depth 1 with key "d", so in_d_
    // becomes true and its strings are seen at depth 2.
    const bool is_d = object && depth_ == 1 && top_object_ && key_ == "d";
    if (depth_ == 0) top_object_ = object;
    if (depth_ == 1) in_d_ = is_d;
    ++depth_;
    key_.clear();
    return true;
  }
  bool close() {
    --depth_;
    // Back at depth 1 means that "d" itself has ended; closing something deeper leaves in_d_ as it
    // was.
    if (depth_ == 1) in_d_ = false;
    key_.clear();
    return true;
  }
  bool value() {
    // Keys are appended piece by piece, so a finished value must drop its key: otherwise "d" after
    // "op" would read as "opd" and never match.
    key_.clear();
    return true;
  }
  // The exact depth keeps out a "requestId" nested deeper, for example inside "responseData".
  bool at_request_id() const { return depth_ == 2 && in_d_ && key_ == "requestId"; }

  std::size_t depth_ = 0;
  bool top_object_ = false;
  bool in_d_ = false;
  std::string key_;
  std::string text_;
};

}  // namespace

std::optional<std::string> oversized_request_id(std::string_view text) {
  bj::parse_options options;
  options.max_depth = kMaxJsonDepth;
  bj::basic_parser<RequestIdFinder> parser(options);
  bj::error_code ec;
  // The error code is ignored on purpose: finding the id ends in an error too. Broken or too
  // deeply nested text before the id leaves found empty, and whatever follows the id is not looked
  // at.
  parser.write_some(false, text.data(), text.size(), ec);
  return std::move(parser.handler().found);
}

std::optional<std::uint64_t> message_op(const json& message) {
  // nlohmann keeps "7" as unsigned, "-1" and "-0" as signed, "7.0" and "7e0" as float.
  const json& value = member(message, "op");
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::string negotiated_rpc_version(const json& identified) {
  return member(member(identified, "d"), "negotiatedRpcVersion").dump();
}

// Taken by value so that the members can be moved out; a message without an object "d" gives an
// empty id and null data.
RequestResponse read_request_response(json message) {
  RequestResponse out;
  if (!message.is_object()) return out;
  auto d = message.find("d");
  if (d == message.end() || !d->is_object()) return out;
  out.request_id = text_or_empty(member(*d, "requestId"));
  if (auto data = d->find("responseData"); data != d->end()) out.response_data = std::move(*data);
  // Only a literal false counts as a failure; a status whose "result" is true, missing or of
  // another type is dropped.
  if (auto status = d->find("requestStatus");
      status != d->end() && member(*status, "result") == json(false)) {
    out.request_status = std::move(*status);
  }
  return out;
}

}  // namespace sorvel::obs
