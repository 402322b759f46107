/*
 * Turns the user's remote control choices into text and back, and keeps that text in a file. Two
 * fixed tables tie each profile and ability to its names, and the lookups in both directions go
 * through them, so what is written can be read again. Saving runs through remote_choices_text and
 * loading through read_remote_choices, which accepts or rejects a text as a whole.
 */
#include "remote/choices.hpp"

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace sorvel::remote {

using nlohmann::json;

namespace {

struct ProfileNames {
  Profile profile;
  std::string_view name;   // in commands and the file
  std::string_view title;  // in the window and the service's answers
};
constexpr ProfileNames kProfiles[] = {{Profile::full, "full", "Full control"},
                                      {Profile::producer, "producer", "Producer"},
                                      {Profile::view, "view", "View only"},
                                      {Profile::custom, "custom", "Custom"}};

struct AbilityNames {
  std::string_view name;   // in commands, the file and the activity
  std::string_view title;  // in the page and in refusals
};
// In the enum's order. The titles are the page's own labels of the custom profile's boxes.
constexpr AbilityNames kAbilities[kAbilityCount] = {
    {"state", "See OBS's state"},
    {"scenes", "Switch scenes and transitions"},
    {"sources", "Show, hide and arrange sources"},
    {"audio", "Control audio"},
    {"media", "Play, pause and seek media"},
    {"text", "Change text sources"},
    {"stream", "Start and stop the stream"},
    {"record", "Record and replay"},
    {"previews", "See previews"},
    {"edit", "Change the setup"},
    {"streamKey", "Read or change the stream key"},
    {"advanced", "Everything else"},
};

const ProfileNames& names_of(Profile profile) {
  for (const auto& p : kProfiles)
    if (p.profile == profile) return p;
  // Reached only by a value outside the enum, since each profile has a row.
  return kProfiles[0];
}

}  // namespace

std::string_view profile_name(Profile profile) {
  return names_of(profile).name;
}
std::string_view profile_title(Profile profile) {
  return names_of(profile).title;
}

std::optional<Profile> profile_from_name(std::string_view name) {
  for (const auto& p : kProfiles)
    if (p.name == name) return p.profile;
  return std::nullopt;
}

// Indexes the table by the enum's value with no bounds check. A new ability needs its row at the
// same position and a higher kAbilityCount; a row left out would give empty names.
std::string_view ability_name(Ability ability) {
  return kAbilities[static_cast<std::size_t>(ability)].name;
}
std::string_view ability_title(Ability ability) {
  return kAbilities[static_cast<std::size_t>(ability)].title;
}
std::optional<Ability> ability_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kAbilityCount; ++i)
    if (kAbilities[i].name == name) return static_cast<Ability>(i);
  return std::nullopt;
}
// Tests the bits from the lowest up, so the order of the result doesn't depend on how the set was
// built: scenes (2) and audio (8) make 10 and give "scenes", "audio". Bits from kAbilityCount up
// are ignored.
std::vector<std::string> ability_names(AbilitySet set) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kAbilityCount; ++i)
    if (set & ability_bit(static_cast<Ability>(i))) out.emplace_back(kAbilities[i].name);
  return out;
}

// Builds the JSON by hand to fix its layout and key order. Nothing is escaped because the strings
// put in come from the tables above; text from elsewhere would need it.
std::string remote_choices_text(const RemoteChoices& choices) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string text = "{\n";
  // Under custom the list is written even when empty, because read_remote_choices rejects a custom
  // profile without the array.
  if (choices.profile == Profile::custom) {
    text += "  \"abilities\": [";
    const auto names = ability_names(choices.abilities);
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    text += "],\n";
  }
  return text + "  \"profile\": \"" + std::string(profile_name(choices.profile)) +
         "\",\n  \"protectCaptures\": " + b(choices.protect_captures) +
         ",\n  \"protectFiles\": " + b(choices.protect_files) +
         ",\n  \"protectStreamKey\": " + b(choices.protect_stream_key) + "\n}";
}

std::optional<RemoteChoices> read_remote_choices(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which is no object and has no
  // members.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  const json* files = find_member(value, "protectFiles");
  const json* key = find_member(value, "protectStreamKey");
  if (!files || !key || !files->is_boolean() || !key->is_boolean()) return std::nullopt;
  // Starts from the defaults, so an optional key that is absent keeps its default, while one of
  // the wrong type rejects the whole text.
  RemoteChoices choices;
  choices.protect_files = files->get<bool>();
  choices.protect_stream_key = key->get<bool>();
  if (const json* captures = find_member(value, "protectCaptures")) {
    if (!captures->is_boolean()) return std::nullopt;
    choices.protect_captures = captures->get<bool>();
  }
  if (const json* profile = find_member(value, "profile")) {
    auto named = profile->is_string() ? profile_from_name(profile->get_ref<const std::string&>())
                                      : std::nullopt;
    if (!named) return std::nullopt;
    choices.profile = *named;
  }
  const json* abilities = find_member(value, "abilities");
  // Under the other profiles "abilities" is neither checked nor kept, so the set stays 0. A name
  // listed twice just sets the same bit again.
  if (choices.profile == Profile::custom) {
    if (!abilities || !abilities->is_array()) return std::nullopt;
    for (const auto& name : *abilities) {
      if (!name.is_string()) return std::nullopt;
      // A newer agent's ability is left out: it can only take away from what passes.
      if (auto a = ability_from_name(name.get_ref<const std::string&>()))
        choices.abilities |= ability_bit(*a);
    }
  }
  return choices;
}

RemoteChoices load_remote_choices(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read the stream's buffer directly and leave its state alone, so the test of the
  // stream catches a file that did not open; an empty one goes on to the parser.
  auto choices = in ? read_remote_choices(text) : std::nullopt;
  if (!choices) {
    log::error("[Remote] " + path.filename().string() +
               " is unusable: full control with every protection off until they are chosen again");
    return {};
  }
  return *choices;
}

std::optional<std::string> save_remote_choices(const std::filesystem::path& path,
                                               const RemoteChoices& choices) {
  // This error is not reported itself: the caller gets the result of the replacement that follows.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return platform::atomic_replace(path, remote_choices_text(choices));
}

}  // namespace sorvel::remote
