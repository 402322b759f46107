#pragma once
// What the user allows the service's remote control: a profile (the ceiling) and three
// protections on top of it, kept in remote-control.json beside settings.json. Pausing is never
// kept, so it is not here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::remote {

// What a request does, one ability per obs-websocket request type (remote/rules).
enum class Ability {
  state,       // read OBS's state; nothing that reveals a secret or a local path
  scenes,      // program and preview scene, transitions, studio mode
  sources,     // show, hide, lock, order and move scene items; filters on and off
  audio,       // mute, volume, balance, sync offset, monitoring, tracks
  media,       // play, pause, stop, seek media inputs
  text,        // what text sources say and how it looks; refresh browser sources
  stream,      // start and stop the stream, captions
  record,      // recording, replay buffer, virtual camera
  previews,    // screenshots returned as data
  edit,        // create, rename, remove; change settings of inputs, filters, transitions
  stream_key,  // read or change the stream service settings
  advanced,    // profiles, collections, outputs, hotkeys, vendors, projectors, the unknown
};
inline constexpr std::size_t kAbilityCount = 12;
std::string_view ability_name(Ability ability);  // "state", …, "streamKey", "advanced"
std::optional<Ability> ability_from_name(std::string_view name);
std::string_view ability_title(Ability ability);  // as the page shows it

// A set of abilities, one bit each.
using AbilitySet = std::uint32_t;
constexpr AbilitySet ability_bit(Ability a) {
  return AbilitySet{1} << static_cast<unsigned>(a);
}
inline constexpr AbilitySet kEveryAbility = (AbilitySet{1} << kAbilityCount) - 1;
std::vector<std::string> ability_names(AbilitySet set);  // in the abilities' order

// The ceiling: full (every request, unknown ones too), producer (run the show, change nothing
// of the setup), view (look only), custom (the abilities the streamer ticked).
enum class Profile { full, producer, view, custom };
std::string_view profile_name(Profile profile);  // "full", "producer", "view", "custom"
std::optional<Profile> profile_from_name(std::string_view name);
// "Full control", "Producer", "View only", "Custom"
std::string_view profile_title(Profile profile);

struct RemoteChoices {
  Profile profile = Profile::full;
  bool protect_stream_key = false;
  bool protect_files = false;
  bool protect_captures = false;
  AbilitySet abilities = 0;  // the custom profile's; none under the others
  bool operator==(const RemoteChoices&) const = default;
  // True when anything limits the service: every unknown request is then refused.
  bool limited() const {
    return profile != Profile::full || protect_stream_key || protect_files || protect_captures;
  }
};

// remote-control.json: pretty-printed, keys in ascending order.
std::string remote_choices_text(const RemoteChoices& choices);
// nullopt when the text is not such an object. "protectFiles" and "protectStreamKey" are
// required booleans; "profile" (one of the names) and "protectCaptures" (a boolean) may be
// missing (a file from before they existed) and then take their defaults. "abilities", an array
// of ability names, goes with "custom" only; a name this agent does not know grants nothing.
// Other keys are ignored.
std::optional<RemoteChoices> read_remote_choices(std::string_view text);

// A missing file gives the defaults; an unusable one too, with a line on standard error.
RemoteChoices load_remote_choices(const std::filesystem::path& path);
// Replaces the file atomically; the error text on failure.
std::optional<std::string> save_remote_choices(const std::filesystem::path& path,
                                               const RemoteChoices& choices);

}  // namespace sorvel::remote
