/*
 * Reads the agent's settings from JSON and writes them back in two forms. Text goes through
 * parse_settings_text, which checks it as a whole, and then settings_from_json, which checks it
 * field by field. The table kFields drives that second step for both the object and the array
 * form. Writing does not use the table: settings_to_json and settings_file_text each spell out the
 * keys, so a new field must be added in all three places.
 */
#include "core/settings.hpp"

#include "core/json_depth.hpp"

#include <set>

namespace sorvel {

namespace {

using nlohmann::json;

// Appended to the key name, hence the leading space.
constexpr std::string_view kPortRange = " must be an integer from 0 to 65535";

// One field of the record: its key, whether JSON must hold it, and how to read it.
struct Field {
  std::string_view key;
  bool required;
  // Returns nullopt on success and the error text otherwise. A plain function pointer, so the
  // lambdas in the table cannot capture anything.
  std::optional<std::string> (*read)(const json& value, AgentSettings& out);
};

std::optional<std::string> read_string(const json& v, std::string& out, std::string_view key) {
  if (!v.is_string()) return std::string(key) + " must be a string";
  out = v.get<std::string>();
  return std::nullopt;
}

// The order is part of the format: the array form is read by position, and the first error
// reported is the first in this order. The count of 7 is also written out in the error texts of
// settings_from_json.
const Field kFields[] = {
    {"obsHost", true,
     [](const json& v, AgentSettings& s) { return read_string(v, s.obsHost, "obsHost"); }},
    {"obsPort", true,
     [](const json& v, AgentSettings& s) -> std::optional<std::string> {
       // Only a JSON integer in range: 4455.0, -1 and "4455" are all refused. (Parsed text
       // holds non-negative integers as unsigned; values built in code may be signed.)
       if (!v.is_number_integer()) return "obsPort" + std::string(kPortRange);
       // An unsigned value is compared as unsigned, so a huge one such as 18446744073709551615 is
       // not converted to a signed type first. 65535 passes, 65536 and -1 do not.
       if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 65535
                                  : v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 65535) {
         return "obsPort" + std::string(kPortRange);
       }
       s.obsPort = static_cast<std::uint16_t>(v.get<std::int64_t>());
       return std::nullopt;
     }},
    {"obsPassword", true,
     [](const json& v, AgentSettings& s) { return read_string(v, s.obsPassword, "obsPassword"); }},
    {"sorvelBackendUrl", true,
     [](const json& v, AgentSettings& s) {
       return read_string(v, s.sorvelBackendUrl, "sorvelBackendUrl");
     }},
    {"accessToken", true,
     [](const json& v, AgentSettings& s) { return read_string(v, s.accessToken, "accessToken"); }},
    {"refreshToken", false,
     [](const json& v, AgentSettings& s) {
       return read_string(v, s.refreshToken, "refreshToken");
     }},
    {"launchOnStartup", true,
     [](const json& v, AgentSettings& s) -> std::optional<std::string> {
       if (!v.is_boolean()) return std::string("launchOnStartup must be a boolean");
       s.launchOnStartup = v.get<bool>();
       return std::nullopt;
     }},
};

constexpr std::size_t kFieldCount = std::size(kFields);

}  // namespace

// Any key other than the first two gives refreshToken, so callers must pass one of kSecretKeys.
std::string& secret_field(AgentSettings& s, std::string_view key) {
  if (key == "obsPassword") return s.obsPassword;
  if (key == "accessToken") return s.accessToken;
  return s.refreshToken;
}

const std::string& secret_field(const AgentSettings& s, std::string_view key) {
  // The cast only lets the two overloads share one look-up. Nothing is written, and the result is
  // const again.
  return secret_field(const_cast<AgentSettings&>(s), key);
}

Result<AgentSettings> settings_from_json(const json& value) {
  AgentSettings s;
  s.refreshToken.clear();
  if (value.is_array()) {
    // The array form has no keys to tell which value is absent, so all seven must be there,
    // refreshToken included. This check also keeps value[i] below within bounds.
    if (value.size() != kFieldCount) {
      return Error{"settings must be an object or an array of 7 values"};
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (auto err = kFields[i].read(value[i], s)) return Error{std::move(*err)};
    }
    return s;
  }
  if (!value.is_object()) return Error{"settings must be an object or an array of 7 values"};
  // Goes through the table rather than the JSON keys, which is why unknown keys are passed over
  // without an error.
  for (const auto& field : kFields) {
    auto it = value.find(field.key);
    if (it == value.end()) {
      if (field.required) return Error{std::string(field.key) + " is missing"};
      continue;
    }
    if (auto err = field.read(*it, s)) return Error{std::move(*err)};
  }
  return s;
}

Result<AgentSettings> parse_settings_text(std::string_view text) {
  // nlohmann skips a leading byte-order mark on its own; the file format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return Error{"byte-order mark"};
  // nlohmann recurses once per level when it copies or frees a value.
  if (!json_depth_within(text)) return Error{"nested too deeply"};
  // nlohmann keeps the last of repeated keys; the callback sees every key and catches them.
  std::set<std::string> top_keys;
  bool repeated = false;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means the keys of the outermost object. Repeats inside nested objects are not
    // noticed here.
    if (event == json::parse_event_t::key && depth == 1 &&
        !top_keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    // Returning false would make the parser drop the value, so repeats are only flagged here and
    // refused after parsing.
    return true;
  };
  json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  // Checked before the repeat flag, so text that is both broken and repeats a key is reported as
  // invalid JSON.
  if (value.is_discarded()) return Error{"not one valid JSON value"};
  if (repeated) return Error{"repeated key"};
  return settings_from_json(value);
}

nlohmann::ordered_json settings_to_json(const AgentSettings& s) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys. apiKey is
  // left out.
  return nlohmann::ordered_json{{"obsHost", s.obsHost},
                                {"obsPort", s.obsPort},
                                {"obsPassword", s.obsPassword},
                                {"sorvelBackendUrl", s.sorvelBackendUrl},
                                {"accessToken", s.accessToken},
                                {"refreshToken", s.refreshToken},
                                {"launchOnStartup", s.launchOnStartup}};
}

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and pass the test
    // for control characters below. As unsigned it is 195 and is copied unchanged.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Reading this text back gives empty secrets, so whoever loads the file has to fill them in
// separately.
std::string settings_file_text(const AgentSettings& s) {
  // Secrets live in the credential store; the file only ever holds empty strings for them.
  const std::string empty = json_quote("");
  std::string out = "{\n";
  out += "  \"obsHost\": " + json_quote(s.obsHost) + ",\n";
  out += "  \"obsPort\": " + std::to_string(s.obsPort) + ",\n";
  out += "  \"obsPassword\": " + empty + ",\n";
  out += "  \"sorvelBackendUrl\": " + json_quote(s.sorvelBackendUrl) + ",\n";
  out += "  \"accessToken\": " + empty + ",\n";
  out += "  \"refreshToken\": " + empty + ",\n";
  // The last member takes no comma, so a field added after it must move the comma here.
  out += "  \"launchOnStartup\": " + std::string(s.launchOnStartup ? "true" : "false") + "\n";
  out += "}";
  return out;
}

}  // namespace sorvel
