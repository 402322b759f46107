#pragma once
// Text forms shared by the links, the session and the bridges.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace sorvel {

// Compact, keys in the value's own order (ascending for json, as inserted for ordered_json).
// Bytes that are not UTF-8 are replaced rather than thrown on, so a peer's odd string can never
// abort a write.
template <class Json>
std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Look-ups for readers of peers' messages, which check each value's kind rather than trust it.

// The member `key` of `value`, or null when `value` is not an object or has no such member.
inline const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// As find_member, with a null value for a missing member, so look-ups chain.
inline const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json null_value;
  const nlohmann::json* found = find_member(value, key);
  return found ? *found : null_value;
}

// The member's text, or null when it is missing or not a string.
inline const std::string* string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = find_member(value, key);
  return found ? found->get_ptr<const std::string*>() : nullptr;
}

// The value's text, or empty when it is not a string.
inline std::string text_or_empty(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// For log lines: a control character in outside text could end the line early and forge the
// next one, so those are shown escaped ("\x0a"); everything else is kept as it is.
inline std::string printable(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace sorvel
