#pragma once
// The rules of the service's remote control, as an allow-list: every obs-websocket 5.x request
// type in one ability, the profiles as sets of abilities, and the protections, which judge a
// request by what it does rather than by how its strings look. Pure: values in, a verdict out.
//
// The guard judges the parsed request, the same value the OBS link writes for OBS: a request
// spelled with escapes or duplicate keys is judged as OBS will read it (nlohmann, like
// obs-websocket's parser, keeps the last of duplicate keys, and the OBS link writes the parsed
// value anew). A change that relays request text as it came must keep that true.
//
// One rule for paths and secrets: no answer shows a local path or a secret under an ability that
// cannot change the thing that holds it. Reads answered only with one are `edit`, `advanced` or
// `streamKey`; answers that carry settings beside what a producer needs (the filters of a source,
// the current transition, a text source's settings) have those settings cut to the keys known to
// name no file, and the record path left out, unless `edit` (or, for paths of outputs, `advanced`)
// is allowed.

#include "remote/choices.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvel::remote {

// The fixed profiles (Full, Producer, View only); false for custom, whose set is in the choices.
bool profile_allows(Profile profile, Ability ability);
bool choices_allow(const RemoteChoices& choices, Ability ability);

// What a request does that a protection looks at.
enum Touch : unsigned {
  kTouchesNothing = 0,
  kTouchesFiles = 1,            // makes OBS read, write or delete a file, or point an output at one
  kTouchesKey = 2,              // can reveal the stream key
  kInputSettings = 4,           // creates an input: judged by "inputKind" and "inputSettings"
  kFilterSettings = 8,          // creates a filter: judged by "filterKind" and "filterSettings"
  kSettingsOfUnknownKind = 16,  // changes settings of an existing source: its kind is not named
  kExistingInput = 32,          // names an existing input, judged by its kind once known
};

struct RequestRule {
  std::string_view request_type;
  std::string_view category;  // obs-websocket's own ("General", "Scene Items", …)
  Ability ability;
  unsigned touches;
};
std::span<const RequestRule> request_rules();
const RequestRule* find_request_rule(std::string_view request_type);  // null: unknown

// How a kind's settings are judged while captures are protected.
enum class CaptureCheck {
  none,       // never captures; only its safe keys pass
  always,     // captures, whatever its settings say
  media,      // media source: a local media file, or a stream URL with no device format
  vlc,        // VLC: a playlist of local media files and stream URLs (no "screen://", no device)
  image,      // image: a local picture file
  slideshow,  // slideshow: local picture files
};

// A source kind the protections know, with the settings keys known not to name a file
// (file_safe false: the kind reads files whatever its settings say).
struct KindRule {
  std::string_view kind;
  bool capture;  // shows or hears what this computer shows or hears, whatever its settings
  bool file_safe;
  std::span<const std::string_view> safe_keys;
  CaptureCheck capture_check = CaptureCheck::none;
  bool text = false;  // a text source: its shown keys may be changed with the `text` ability
};
std::span<const KindRule> input_kinds();
std::span<const KindRule> filter_kinds();
const KindRule* find_input_kind(std::string_view kind);

// The settings a request creates or changes cannot capture: the kind's check passes them.
// `creating`: a new input (keys left out take the kind's defaults) rather than a change of one
// (keys left out keep what the streamer set).
bool capture_free(const KindRule& kind, const nlohmann::json* settings, bool creating);

// The kind of an existing input a request names, as the guard knows it; nullopt when it does not
// know it for sure. Implemented by the guard, which follows OBS's inputs.
class InputKinds {
 public:
  virtual ~InputKinds() = default;
  virtual std::optional<std::string> kind_of(const nlohmann::json& request_data) const = 0;
};

enum class Limit { none, profile, stream_key, files, captures, unknown };

struct Verdict {
  Ability ability = Ability::advanced;
  Limit refusal = Limit::none;
  // Allowed through the `text` ability, not `edit`: the answer is cut (see redact_answer).
  bool by_text = false;
  // The verdict needed the kind of an existing input and the guard did not know it.
  bool kind_unknown = false;
  bool allowed() const { return refusal == Limit::none; }
};

// request_data: the request's data object, null when none came. kinds: what the guard knows of
// OBS's inputs; null when nothing is known.
Verdict judge(std::string_view request_type, const nlohmann::json* request_data,
              const RemoteChoices& choices, const InputKinds* kinds = nullptr);

// The requestStatus comment of a refusal.
std::string refusal_comment(Limit refusal, Profile profile);
std::string refusal_comment(const Verdict& verdict, const RemoteChoices& choices);
// The same, in a few words for the activity list: what follows "Refused: ".
std::string refusal_reason(const Verdict& verdict, const RemoteChoices& choices);

// Takes out of an allowed request's answer the paths and settings the choices do not let the
// service see. True when anything was taken out.
bool redact_answer(std::string_view request_type, const Verdict& verdict,
                   const RemoteChoices& choices, nlohmann::json& response_data);

}  // namespace sorvel::remote
