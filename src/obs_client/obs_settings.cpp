#include "obs_client/obs_settings.hpp"

#include "core/json_depth.hpp"
#include "core/json_text.hpp"

#include <fstream>
#include <limits>
#include <system_error>

namespace sorvel::obs {

using nlohmann::json;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view without_bom(std::string_view text) {
  // Left in place, the mark would stick to the first line, and a section header there would not be
  // recognised.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

std::string_view trimmed(std::string_view text) {
  // "\r" is in the set so that files with CRLF line ends read the same; "\n" is not needed, as the
  // caller has already split the lines.
  constexpr std::string_view space = " \t\r\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint16_t> port_in_range(std::uint64_t value) {
  // Checked before the narrowing cast: 65536 would otherwise turn into port 0.
  if (value < 1 || value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// OBS's own writer puts "true" and "false"; libobs also reads numbers as booleans.
std::optional<bool> ini_bool(std::string_view value) {
  if (equal_ignoring_case(value, "true") || value == "1") return true;
  if (equal_ignoring_case(value, "false") || value == "0") return false;
  return std::nullopt;
}

std::optional<std::uint16_t> ini_port(std::string_view value) {
  // Five digits are enough for 65535 and keep n far from overflow; 99999 passes here and is
  // refused by port_in_range. Signs and inner spaces fail the digit test.
  if (value.empty() || value.size() > 5) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return port_in_range(n);
}

// The page gets the password as a JSON string, which must be UTF-8 (JSON's own strings are
// checked by the parser).
bool is_utf8(std::string_view text) {
  // dump() throws type_error on a string that is not valid UTF-8; its output is not needed.
  try {
    (void)json(std::string(text)).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

// Reads the whole file when it is a regular file of at most max bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max) {
  std::error_code ec;
  // A folder, a FIFO (whose read would block) or a device is not OBS's file.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > max) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than allowed, so that a file growing after the size check shows itself by
  // filling it.
  std::string text(max + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends in eof and fail, which is the normal case; only bad()
  // means a read error.
  if (in.bad()) return std::nullopt;
  auto got = static_cast<std::size_t>(in.gcount());
  if (got > max) return std::nullopt;  // it grew since
  text.resize(got);
  return text;
}

}  // namespace

std::optional<ObsWebSocketSettings> read_websocket_config_json(std::string_view text) {
  text = without_bom(text);
  // Checked on the text, before any tree is built from it.
  if (!json_depth_within(text)) return std::nullopt;
  // Malformed text gives a discarded value here instead of an exception.
  json config = json::parse(text, nullptr, /*allow_exceptions=*/false);
  const json* enabled = find_member(config, "server_enabled");
  const json* port = find_member(config, "server_port");
  const json* auth = find_member(config, "auth_required");
  const std::string* password = string_member(config, "server_password");
  // Types must match exactly: a port written as "4455" or -1 rejects the whole file. An empty
  // password is accepted, since only its presence as a string is checked.
  if (!enabled || !enabled->is_boolean() || !port || !port->is_number_unsigned() || !auth ||
      !auth->is_boolean() || !password) {
    return std::nullopt;
  }
  auto port_value = port_in_range(port->get<std::uint64_t>());
  if (!port_value) return std::nullopt;
  return ObsWebSocketSettings{enabled->get<bool>(), *port_value, auth->get<bool>(), *password};
}

std::optional<ObsWebSocketSettings> read_global_ini(std::string_view text) {
  text = without_bom(text);
  // libobs's reader: the first [OBSWebSocket] section and the first of each key in it count.
  std::optional<std::string_view> enabled, port, auth, password;
  bool in_section = false;
  bool section_seen = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    // Without a final newline end is npos, and end + 1 would wrap to 0, removing nothing and
    // looping forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // The next header ends the wanted section, and nothing after it can count.
      if (in_section) break;
      in_section = !section_seen && line == "[OBSWebSocket]";
      section_seen = section_seen || in_section;
      continue;
    }
    if (!in_section) continue;
    // Splits at the first "=", so "ServerPassword=a=b" gives the password "a=b".
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, equals));
    std::string_view value = trimmed(line.substr(equals + 1));
    for (auto [name, slot] :
         {std::pair{"ServerEnabled", &enabled}, std::pair{"ServerPort", &port},
          std::pair{"AuthRequired", &auth}, std::pair{"ServerPassword", &password}}) {
      // Tests whether the slot was set, not whether it is empty: "ServerPassword=" counts as
      // present, and a later duplicate does not replace it.
      if (key == name && !*slot) *slot = value;
    }
  }
  if (!enabled || !port || !auth || !password) return std::nullopt;
  auto enabled_value = ini_bool(*enabled);
  auto port_value = ini_port(*port);
  auto auth_value = ini_bool(*auth);
  // All four values must be readable. The slots are views into the caller's text, so the password
  // is copied into the result.
  if (!enabled_value || !port_value || !auth_value || !is_utf8(*password)) return std::nullopt;
  return ObsWebSocketSettings{*enabled_value, *port_value, *auth_value, std::string(*password)};
}

std::optional<FoundObs> find_obs_settings(const ObsSearch& where) {
  using Reader = std::optional<ObsWebSocketSettings> (*)(std::string_view);
  const std::pair<std::filesystem::path, Reader> files[] = {
      {std::filesystem::path("obs-studio") / "plugin_config" / "obs-websocket" / "config.json",
       &read_websocket_config_json},
      {std::filesystem::path("obs-studio") / "global.ini", &read_global_ini},
  };
  // Directories are the outer loop: a usable global.ini in the first one wins over a config.json
  // in the second.
  for (const auto& dir : where.config_dirs) {
    for (const auto& [relative, read] : files) {
      auto path = dir / relative;
      auto text = read_small_file(path, where.max_file);
      if (!text) continue;
      // A file that exists but is rejected by its reader does not end the search. Whether the
      // server is enabled plays no part here; the answer reports it.
      if (auto settings = read(*text)) return FoundObs{std::move(*settings), std::move(path)};
    }
  }
  return std::nullopt;
}

std::string shown_path(const std::filesystem::path& path,
                       const std::optional<std::filesystem::path>& home) {
  auto utf8 = [](const std::filesystem::path& p) {
    auto text = p.u8string();
    return std::string(text.begin(), text.end());
  };
  if (home && !home->empty()) {
    auto inner = path.lexically_relative(*home);
    if (!inner.empty() && *inner.begin() != ".." && *inner.begin() != ".") {
      // Appended in reading order: prepending "~" to the temporary made GCC 12's inlined
      // insert shift a string of unknown length and warn (stringop-overflow) at -O3.
      std::string shown = "~";
      shown += static_cast<char>(std::filesystem::path::preferred_separator);
      shown += utf8(inner.make_preferred());
      return shown;
    }
  }
  return utf8(path);
}

json find_obs_answer(const std::optional<FoundObs>& found,
                     const std::optional<std::filesystem::path>& home) {
  if (!found) return json{{"found", false}};
  const auto& s = found->settings;
  // obs-websocket listens on every address; the agent reaches it on this computer.
  return json{{"authRequired", s.auth_required},
              {"enabled", s.enabled},
              {"found", true},
              {"host", "127.0.0.1"},
              {"password", s.password},
              {"port", s.port},
              {"source", shown_path(found->source, home)}};
}

}  // namespace sorvel::obs
