#pragma once
// The command bridge's argument checks, shared by every bridge (the window, the headless
// runner). A command reads its arguments through one ArgReader and, if error() is set after
// reading, fails with that text before doing anything. Extra keys are ignored.
//
//   ArgReader args(json_args);
//   auto host = args.string("host");
//   auto port = args.port("port");
//   if (args.error()) return fail(*args.error());

#include "core/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

class ArgReader {
 public:
  // args must be an object; null counts as {} (arguments left out).
  explicit ArgReader(nlohmann::json args);

  std::string string(std::string_view key);
  bool boolean(std::string_view key);
  // A JSON integer (no fraction, no quotes) from min to max.
  std::int64_t integer(std::string_view key, std::int64_t min, std::int64_t max);
  std::uint16_t port(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::vector<std::string> strings(std::string_view key);  // an array of strings
  nlohmann::json object(std::string_view key);
  // A settings object read with the settings file's rules (refreshToken may be left out).
  AgentSettings settings(std::string_view key);

  // The first problem met, if any; later reads return defaults and keep it.
  const std::optional<std::string>& error() const { return error_; }

 private:
  const nlohmann::json* find(std::string_view key);
  void fail_type(std::string_view key, std::string_view what);

  nlohmann::json args_;
  std::optional<std::string> error_;
};

}  // namespace sorvel
