#pragma once
// The agent's one persisted record and its JSON forms: the strict reader shared by the
// settings file and the command bridge, the pretty file writer and the compact wire form.

#include "core/result.hpp"
#include "sorvel/identity.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel {

// The production service endpoint, the default of sorvelBackendUrl (a build setting).
inline constexpr std::string_view kProductionBackend = identity::kProductionBackend;

struct AgentSettings {
  std::string obsHost = "localhost";
  std::uint16_t obsPort = 4455;
  std::string obsPassword;
  std::string sorvelBackendUrl{kProductionBackend};
  std::string accessToken;
  std::string refreshToken;
  bool launchOnStartup = false;
  // The installation's relay API key: in memory only, never read from or written to JSON.
  std::string apiKey;

  bool operator==(const AgentSettings&) const = default;
};

// The three fields kept in the credential store, by JSON key.
inline constexpr std::array<std::string_view, 3> kSecretKeys = {"obsPassword", "accessToken",
                                                                "refreshToken"};
std::string& secret_field(AgentSettings& s, std::string_view key);
const std::string& secret_field(const AgentSettings& s, std::string_view key);

// Reads a settings record from a parsed JSON value: an object with the seven keys (refreshToken
// optional, unknown keys ignored) or an array of the seven values in key order. Types and ranges
// are strict. The error names the first problem found. apiKey is left empty.
Result<AgentSettings> settings_from_json(const nlohmann::json& value);

// Reads the settings file's text: one JSON value as above, whitespace around it allowed, no
// byte-order mark, no repeated key at the top level, no trailing content, valid UTF-8.
Result<AgentSettings> parse_settings_text(std::string_view text);

// The seven keys in their fixed order, secrets included (the form the bridge sends).
nlohmann::ordered_json settings_to_json(const AgentSettings& s);

// The file form: pretty-printed, two-space indent, fixed key order, no final line break, and
// the three secrets always written as empty strings.
std::string settings_file_text(const AgentSettings& s);

// A JSON string literal with the file's escaping rules (quotes included).
std::string json_quote(std::string_view text);

}  // namespace sorvel
