// The command bridge's argument checks: for the argument shapes of every command, a call is
// accepted exactly when each argument is present with a fitting type and range, the values
// read are the values sent, and a refusal names the first bad argument without echoing values.

#include "core/args.hpp"
#include "fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

using nlohmann::json;

namespace {

enum class Kind { string, boolean, port, u32, strings, object, settings };
struct Arg {
  const char* key;
  Kind kind;
};
struct Command {
  const char* name;
  std::vector<Arg> args;
};

const std::vector<Command> kCommands = {
    {"get_settings", {}},
    {"save_settings", {{"settings", Kind::settings}}},
    {"connect_obs", {{"host", Kind::string}, {"port", Kind::port}, {"password", Kind::string}}},
    {"login", {{"email", Kind::string}, {"password", Kind::string}}},
    {"resize_window", {{"width", Kind::u32}, {"height", Kind::u32}}},
    {"open_links", {{"urls", Kind::strings}}},
    {"any_object", {{"value", Kind::object}, {"flag", Kind::boolean}}},
};

bool integer_within(const json& v, std::uint64_t max) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() <= max
                                : v.is_number_integer() && v.get<std::int64_t>() == 0;
}

bool fits(Kind kind, const json& v) {
  switch (kind) {
    case Kind::string:
      return v.is_string();
    case Kind::boolean:
      return v.is_boolean();
    case Kind::port:
      return integer_within(v, 65535);
    case Kind::u32:
      return integer_within(v, std::numeric_limits<std::uint32_t>::max());
    case Kind::strings:
      if (!v.is_array()) return false;
      for (const auto& item : v)
        if (!item.is_string()) return false;
      return true;
    case Kind::object:
      return v.is_object();
    case Kind::settings:
      return sorvel::settings_from_json(v).ok();
  }
  return false;
}

// Reads one argument and checks the value read against the value sent.
void read_and_compare(sorvel::ArgReader& reader, const Arg& arg, const json& sent, bool expect_ok) {
  const json* v = sent.is_object() && sent.contains(arg.key) ? &sent.at(arg.key) : nullptr;
  switch (arg.kind) {
    case Kind::string: {
      auto got = reader.string(arg.key);
      if (expect_ok) FUZZ_CHECK(got == v->get<std::string>(), "string read as sent");
      break;
    }
    case Kind::boolean: {
      auto got = reader.boolean(arg.key);
      if (expect_ok) FUZZ_CHECK(got == v->get<bool>(), "boolean read as sent");
      break;
    }
    case Kind::port: {
      auto got = reader.port(arg.key);
      if (expect_ok) FUZZ_CHECK(json(got) == *v, "port read as sent");
      break;
    }
    case Kind::u32: {
      auto got = reader.u32(arg.key);
      if (expect_ok) FUZZ_CHECK(json(got) == *v, "u32 read as sent");
      break;
    }
    case Kind::strings: {
      auto got = reader.strings(arg.key);
      if (expect_ok) FUZZ_CHECK(json(got) == *v, "strings read as sent");
      break;
    }
    case Kind::object: {
      auto got = reader.object(arg.key);
      if (expect_ok) FUZZ_CHECK(got == *v, "object read as sent");
      break;
    }
    case Kind::settings: {
      auto got = reader.settings(arg.key);
      if (expect_ok) {
        auto expected = sorvel::settings_from_json(*v);
        FUZZ_CHECK(got == expected.value(), "settings read as sent");
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Command& command = kCommands[data[0] % kCommands.size()];
  json sent = json::parse(sorvel::fuzz::as_text(data + 1, size - 1), nullptr, false);
  if (sent.is_discarded()) return 0;  // the bridge only ever hands over parsed JSON

  // The first argument that is missing or does not fit, if any.
  const Arg* first_bad = nullptr;
  bool shape_ok = sent.is_object() || sent.is_null();
  if (shape_ok) {
    for (const auto& arg : command.args) {
      if (!sent.is_object() || !sent.contains(arg.key) || !fits(arg.kind, sent.at(arg.key))) {
        first_bad = &arg;
        break;
      }
    }
  }
  const bool expect_ok = shape_ok && first_bad == nullptr;

  sorvel::ArgReader reader(sent);
  for (const auto& arg : command.args) read_and_compare(reader, arg, sent, expect_ok);

  FUZZ_CHECK(reader.error().has_value() == !expect_ok, "accepted exactly when every argument fits");
  if (!reader.error()) return 0;
  const std::string& error = *reader.error();
  FUZZ_CHECK(!error.empty() && error.find_first_of("\r\n") == std::string::npos,
             "a refusal is one line");
  if (first_bad) {
    FUZZ_CHECK(error.find(first_bad->key) != std::string::npos,
               "a refusal names the first bad argument");
  }
  // Refusals go to the page and may be logged: no argument's value may appear in them.
  if (sent.is_object()) {
    for (const auto& arg : command.args) {
      auto it = sent.find(arg.key);
      if (it == sent.end() || !it->is_string()) continue;
      const auto& value = it->get_ref<const std::string&>();
      if (value.size() >= 12 && error.find(value) != std::string::npos) {
        // The value may just be part of the refusal's own words ("sing argument: host"): then
        // another value of the same length gives the same refusal.
        json other = sent;
        other[arg.key] = std::string(value.size(), '\x01');
        sorvel::ArgReader again(other);
        for (const auto& a : command.args) read_and_compare(again, a, other, false);
        FUZZ_CHECK(again.error() == reader.error(), "a refusal never echoes a value");
      }
    }
  }
  return 0;
}
