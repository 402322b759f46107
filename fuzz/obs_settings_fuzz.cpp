// obs-websocket's settings files as find_obs reads them: either reader never throws, and what it
// accepts is a port from 1 to 65535 and a UTF-8 password, so the answer to the page is always
// written; the INI reader accepts only what its section holds.

#include "fuzz_check.hpp"
#include "obs_client/obs_settings.hpp"

#include <nlohmann/json.hpp>

#include <string>

using namespace sorvel::obs;

namespace {

void check(const std::optional<ObsWebSocketSettings>& settings) {
  if (!settings) return;
  FUZZ_CHECK(settings->port >= 1, "a port from 1");
  FoundObs found{*settings, "/home/user/.config/obs-studio/global.ini"};
  auto answer = find_obs_answer(found, std::filesystem::path("/home/user"));
  std::string text = answer.dump();  // throws on a password that is not UTF-8
  FUZZ_CHECK(answer["password"] == settings->password, "the password as read");
  FUZZ_CHECK(answer["source"] == "~/.config/obs-studio/global.ini", "the source under ~");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sorvel::fuzz::context = text;
  check(read_websocket_config_json(text));
  auto ini = read_global_ini(text);
  check(ini);
  // Without the section's header nothing counts.
  if (ini) FUZZ_CHECK(text.find("[OBSWebSocket]") != std::string::npos, "found in its section");
  return 0;
}
