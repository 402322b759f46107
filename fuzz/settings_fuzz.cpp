// The settings reader and writers: the reader never throws and accepts exactly the strict
// format; a record it accepts, or any record made of valid UTF-8, is read back unchanged from
// both the file form (secrets blank) and the wire form; the file never holds a secret.

#include "core/settings.hpp"
#include "fuzz_check.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <set>

using nlohmann::json;
using sorvel::AgentSettings;

namespace {

bool valid_utf8(const std::string& s) {
  try {
    (void)json(s).dump();  // the strict writer refuses ill-formed UTF-8
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

AgentSettings without_secrets(AgentSettings s) {
  s.obsPassword.clear();
  s.accessToken.clear();
  s.refreshToken.clear();
  return s;
}

// The accepting rules of the file format, stated on their own.
bool acceptable(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  int repeated = 0;
  std::set<std::string> keys;
  json v = json::parse(
      text,
      [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 &&
            !keys.insert(parsed.get<std::string>()).second)
          ++repeated;
        return true;
      },
      false);
  if (v.is_discarded() || repeated) return false;
  static const char* kKeys[] = {"obsHost",     "obsPort",      "obsPassword",    "sorvelBackendUrl",
                                "accessToken", "refreshToken", "launchOnStartup"};
  auto fits = [](std::size_t i, const json& x) {
    if (i == 1) {  // an integer, signed or not ("-0" is 0), from 0 to 65535
      return x.is_number_unsigned() ? x.get<std::uint64_t>() <= 65535
                                    : x.is_number_integer() && x.get<std::int64_t>() == 0;
    }
    if (i == 6) return x.is_boolean();
    return x.is_string();
  };
  if (v.is_array()) {
    if (v.size() != 7) return false;
    for (std::size_t i = 0; i < 7; ++i)
      if (!fits(i, v[i])) return false;
    return true;
  }
  if (!v.is_object()) return false;
  for (std::size_t i = 0; i < 7; ++i) {
    auto it = v.find(kKeys[i]);
    if (it == v.end()) {
      if (i != 5) return false;  // only refreshToken may be left out
    } else if (!fits(i, *it)) {
      return false;
    }
  }
  return true;
}

void check_round_trips(const AgentSettings& record) {
  const std::string file = sorvel::settings_file_text(record);
  auto from_file = sorvel::parse_settings_text(file);
  FUZZ_CHECK(from_file.ok(), "the file writer's output is valid for the strict reader");
  FUZZ_CHECK(from_file.value() == without_secrets(record), "file form reads back the same record");
  FUZZ_CHECK(!file.ends_with("\n") && file.starts_with("{\n  \"obsHost\": "), "file layout");

  const std::string wire = sorvel::settings_to_json(record).dump();
  auto from_wire = sorvel::parse_settings_text(wire);
  FUZZ_CHECK(from_wire.ok(), "the wire form is valid for the strict reader");
  FUZZ_CHECK(from_wire.value() == record, "wire form reads back the same record, secrets too");
  auto from_value = sorvel::settings_from_json(json::parse(wire));
  FUZZ_CHECK(from_value.ok() && from_value.value() == record, "bridge reader agrees");
}

void read_text(std::string_view text) {
  auto read = sorvel::parse_settings_text(text);
  FUZZ_CHECK(read.ok() == acceptable(text), "accepts exactly the strict format");
  if (!read.ok()) return;
  FUZZ_CHECK(read.value().apiKey.empty(), "the reader never sets the API key");
  check_round_trips(read.value());
}

void write_record(FuzzedDataProvider& in) {
  AgentSettings s;
  s.obsHost = in.ConsumeRandomLengthString(64);
  s.obsPort = in.ConsumeIntegral<std::uint16_t>();
  s.obsPassword = in.ConsumeRandomLengthString(64);
  s.sorvelBackendUrl = in.ConsumeRandomLengthString(64);
  s.accessToken = in.ConsumeRandomLengthString(64);
  s.refreshToken = in.ConsumeRandomLengthString(64);
  s.launchOnStartup = in.ConsumeBool();
  s.apiKey.clear();
  // Every string the agent holds came from JSON, a URL decoder that refuses bad UTF-8, or the
  // user's own typing; ill-formed UTF-8 only has to be written without harm.
  const std::string file = sorvel::settings_file_text(s);
  for (const auto* field :
       {&s.obsHost, &s.obsPassword, &s.sorvelBackendUrl, &s.accessToken, &s.refreshToken}) {
    if (!valid_utf8(*field)) return;
  }
  FUZZ_CHECK(sorvel::json_quote(s.obsHost) == json(s.obsHost).dump(),
             "the file's string escaping is standard JSON's");
  check_round_trips(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] == 'W') {  // a record built from the bytes, written and read back
    FuzzedDataProvider in(data + 1, size - 1);
    write_record(in);
  } else {
    read_text(sorvel::fuzz::as_text(data, size));
  }
  return 0;
}
