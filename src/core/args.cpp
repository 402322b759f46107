/*
 * Reads typed values out of a command's JSON arguments and remembers the first problem. Each
 * reader looks its key up through find, checks the JSON type, and returns a default when either
 * step fails. Once an error is set, find returns nothing, so a command can read all its arguments
 * in a row and check error() once, before using the values.
 */
#include "core/args.hpp"

namespace sorvel {

ArgReader::ArgReader(nlohmann::json args)
    : args_(args.is_null() ? nlohmann::json::object() : std::move(args)) {
  if (!args_.is_object()) error_ = "invalid arguments: expected an object";
}

const nlohmann::json* ArgReader::find(std::string_view key) {
  // Also covers arguments that are not an object: the constructor has already set the error, so
  // the lookup below sees only objects.
  if (error_) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) {
    error_ = "missing argument: " + std::string(key);
    return nullptr;
  }
  return &*it;
}

void ArgReader::fail_type(std::string_view key, std::string_view what) {
  // Reached only after find succeeded, so no earlier error is overwritten.
  error_ = "invalid argument: " + std::string(key) + " must be " + std::string(what);
}

std::string ArgReader::string(std::string_view key) {
  auto* v = find(key);
  if (!v) return {};
  if (!v->is_string()) {
    fail_type(key, "a string");
    return {};
  }
  return v->get<std::string>();
}

bool ArgReader::boolean(std::string_view key) {
  auto* v = find(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    fail_type(key, "a boolean");
    return false;
  }
  return v->get<bool>();
}

std::int64_t ArgReader::integer(std::string_view key, std::int64_t min, std::int64_t max) {
  auto* v = find(key);
  if (!v) return 0;
  bool in_range = false;
  std::int64_t value = 0;
  // The unsigned case must come first, because is_number_integer is also true for unsigned values.
  // Comparing as unsigned before the cast stops a number above the signed range from turning
  // negative and passing. A fraction such as 3.0 matches neither branch and is refused.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    in_range =
        max >= 0 && u <= static_cast<std::uint64_t>(max) && static_cast<std::int64_t>(u) >= min;
    value = static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    value = v->get<std::int64_t>();
    in_range = value >= min && value <= max;
  }
  if (!in_range) {
    fail_type(key, "an integer from " + std::to_string(min) + " to " + std::to_string(max));
    return 0;
  }
  return value;
}

std::uint16_t ArgReader::port(std::string_view key) {
  // The range check makes the cast lossless: 70000 sets the error and gives 0 instead of wrapping
  // to 4464. Port 0 itself is accepted.
  return static_cast<std::uint16_t>(integer(key, 0, 65535));
}

std::uint32_t ArgReader::u32(std::string_view key) {
  return static_cast<std::uint32_t>(integer(key, 0, 4294967295));
}

std::vector<std::string> ArgReader::strings(std::string_view key) {
  auto* v = find(key);
  if (!v) return {};
  std::vector<std::string> out;
  if (v->is_array()) {
    for (const auto& item : *v) {
      if (!item.is_string()) break;
      out.push_back(item.get<std::string>());
    }
    // Stopping at a non-string leaves out shorter than the array, which leads to the error below.
    // An empty array matches at once and is valid.
    if (out.size() == v->size()) return out;
  }
  fail_type(key, "an array of strings");
  return {};
}

nlohmann::json ArgReader::object(std::string_view key) {
  auto* v = find(key);
  if (!v) return nlohmann::json::object();
  if (!v->is_object()) {
    fail_type(key, "an object");
    return nlohmann::json::object();
  }
  return *v;
}

AgentSettings ArgReader::settings(std::string_view key) {
  auto* v = find(key);
  if (!v) return {};
  auto read = settings_from_json(*v);
  if (!read) {
    error_ = "invalid argument: " + std::string(key) + ": " + read.error();
    return {};
  }
  return std::move(read).value();
}

}  // namespace sorvel
