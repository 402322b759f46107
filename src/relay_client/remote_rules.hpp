#pragma once
// The rules of the service's remote control, as an allow-list: every obs-websocket 5.x request
// type in one ability, the profiles as sets of abilities, and the protections, which judge a
// request by what it does rather than by how its strings look. Pure: values in, a verdict out.
//
// The guard judges the parsed request, the same value the OBS link writes for OBS: a request
// spelled with escapes or duplicate keys is judged as OBS will read it (nlohmann, like
// obs-websocket's parser, keeps the last of duplicate keys, and the OBS link writes the parsed
// value anew). A change that relays request text as it came must keep that true.

#include "core/remote_choices.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace sorvel::relay {

enum class Ability {
  state,       // read OBS's state; nothing that reveals a secret or a local path
  scenes,      // program and preview scene, transitions, studio mode
  sources,     // show, hide, lock, order and move scene items; filters on and off
  audio,       // mute, volume, balance, sync offset, monitoring, tracks
  media,       // play, pause, stop, seek media inputs
  stream,      // start and stop the stream, captions
  record,      // recording, replay buffer, virtual camera
  previews,    // screenshots returned as data
  edit,        // create, rename, remove; change settings of inputs, filters, transitions
  stream_key,  // read or change the stream service settings
  advanced,    // profiles, collections, outputs, hotkeys, vendors, projectors, the unknown
};
inline constexpr std::size_t kAbilityCount = 11;
std::string_view ability_name(Ability ability);  // "state", …, "streamKey", "advanced"

bool profile_allows(Profile profile, Ability ability);

// What a request does that a protection looks at.
enum Touch : unsigned {
  kTouchesNothing = 0,
  kTouchesFiles = 1,            // makes OBS read, write or delete a file, or point an output at one
  kTouchesKey = 2,              // can reveal the stream key
  kInputSettings = 4,           // creates an input: judged by "inputKind" and "inputSettings"
  kFilterSettings = 8,          // creates a filter: judged by "filterKind" and "filterSettings"
  kSettingsOfUnknownKind = 16,  // changes settings of an existing source: its kind is not named
};

struct RequestRule {
  std::string_view request_type;
  std::string_view category;  // obs-websocket's own ("General", "Scene Items", …)
  Ability ability;
  unsigned touches;
};
std::span<const RequestRule> request_rules();
const RequestRule* find_request_rule(std::string_view request_type);  // null: unknown

// A source kind the protections know, with the settings keys known not to name a file
// (file_safe false: the kind reads files whatever its settings say).
struct KindRule {
  std::string_view kind;
  bool capture;  // shows or hears what this computer shows or hears
  bool file_safe;
  std::span<const std::string_view> safe_keys;
};
std::span<const KindRule> input_kinds();
std::span<const KindRule> filter_kinds();

enum class Limit { none, profile, stream_key, files, captures };

struct Verdict {
  Ability ability = Ability::advanced;
  Limit refusal = Limit::none;
  bool allowed() const { return refusal == Limit::none; }
};

// request_data: the request's data object, null when none came.
Verdict judge(std::string_view request_type, const nlohmann::json* request_data,
              const RemoteChoices& choices);

// The requestStatus comment of a refusal.
std::string refusal_comment(Limit refusal, Profile profile);

}  // namespace sorvel::relay
