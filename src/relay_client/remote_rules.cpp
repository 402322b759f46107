/*
 * Decides from fixed tables whether a relayed request may pass under the user's choices. judge
 * finds the request's row by name, holds its ability against the profile and then its touch flags
 * against the stream key, files and captures protections; the first limit that objects is the
 * verdict. For requests that carry source settings the row is not enough: the kind they name is
 * looked up in the input or filter table, and their setting keys are compared with that kind's
 * list. A request type or kind missing from the tables is treated as the worst case. Nothing here
 * keeps state between calls.
 */
#include "relay_client/remote_rules.hpp"

#include "core/json_text.hpp"

#include <algorithm>
#include <array>

namespace sorvel::relay {

using nlohmann::json;

namespace {

using enum Ability;
// These short names keep a table row on one line. A row with 0 in this place is judged by its
// ability alone, whatever data the request carries.
constexpr unsigned F = kTouchesFiles;
constexpr unsigned K = kTouchesKey;
// Refused under either protection. With both on, the refusal names the stream key, because judge
// tests that one first.
constexpr unsigned FK = kTouchesFiles | kTouchesKey;
// For a request that creates an input and names its kind, so the verdict can depend on that kind
// and its settings. The row needs no file flag: a plain colour source may then pass while files
// are protected.
constexpr unsigned IN = kInputSettings;
constexpr unsigned FI = kFilterSettings;
// For a request that acts on an existing source without saying of what kind it is. Nothing can be
// ruled out, so any one of the three protections refuses it.
constexpr unsigned UK = kSettingsOfUnknownKind;

// The whole request list of obs-websocket 5.x, in the protocol's order, with its categories.
// Reads that can reveal a local path or a secret are not `state`: the settings of inputs,
// filters, transitions and outputs, the record folder, profile parameters, the last replay's path.
constexpr RequestRule kRequests[] = {
    {"GetVersion", "General", state, 0},
    {"GetStats", "General", state, 0},
    {"BroadcastCustomEvent", "General", advanced, FK},  // scripts and plugins act on these
    {"CallVendorRequest", "General", advanced, FK},
    {"GetHotkeyList", "General", state, 0},
    {"TriggerHotkeyByName", "General", advanced, F},  // a hotkey can save a screenshot or replay
    {"TriggerHotkeyByKeySequence", "General", advanced, F},
    {"Sleep", "General", state, 0},

    {"GetPersistentData", "Config", advanced, 0},
    {"SetPersistentData", "Config", advanced, F},
    {"GetSceneCollectionList", "Config", state, 0},
    {"SetCurrentSceneCollection", "Config", advanced, 0},
    {"CreateSceneCollection", "Config", advanced, F},
    {"GetProfileList", "Config", state, 0},
    {"SetCurrentProfile", "Config", advanced, 0},
    {"CreateProfile", "Config", advanced, F},
    {"RemoveProfile", "Config", advanced, F},  // deletes the profile's folder
    {"GetProfileParameter", "Config", advanced, K},
    {"SetProfileParameter", "Config", advanced, F},  // output paths, among others
    {"GetVideoSettings", "Config", state, 0},
    {"SetVideoSettings", "Config", advanced, 0},
    {"GetStreamServiceSettings", "Config", stream_key, K},
    {"SetStreamServiceSettings", "Config", stream_key, K},
    {"GetRecordDirectory", "Config", advanced, 0},
    {"SetRecordDirectory", "Config", advanced, F},

    {"GetSourceActive", "Sources", state, 0},
    {"GetSourceScreenshot", "Sources", previews, 0},
    {"SaveSourceScreenshot", "Sources", advanced, F},  // writes any file OBS may write

    {"GetSceneList", "Scenes", state, 0},
    {"GetGroupList", "Scenes", state, 0},
    {"GetCurrentProgramScene", "Scenes", state, 0},
    {"SetCurrentProgramScene", "Scenes", scenes, 0},
    {"GetCurrentPreviewScene", "Scenes", state, 0},
    {"SetCurrentPreviewScene", "Scenes", scenes, 0},
    {"CreateScene", "Scenes", edit, 0},
    {"RemoveScene", "Scenes", edit, 0},
    {"SetSceneName", "Scenes", edit, 0},
    {"GetSceneSceneTransitionOverride", "Scenes", state, 0},
    {"SetSceneSceneTransitionOverride", "Scenes", scenes, 0},

    {"GetInputList", "Inputs", state, 0},
    {"GetInputKindList", "Inputs", state, 0},
    {"GetSpecialInputs", "Inputs", state, 0},
    {"CreateInput", "Inputs", edit, IN},
    {"RemoveInput", "Inputs", edit, 0},
    {"SetInputName", "Inputs", edit, 0},
    {"GetInputDefaultSettings", "Inputs", state, 0},
    {"GetInputSettings", "Inputs", edit, 0},
    {"SetInputSettings", "Inputs", edit, UK},
    {"GetInputMute", "Inputs", state, 0},
    {"SetInputMute", "Inputs", audio, 0},
    {"ToggleInputMute", "Inputs", audio, 0},
    {"GetInputVolume", "Inputs", state, 0},
    {"SetInputVolume", "Inputs", audio, 0},
    {"GetInputAudioBalance", "Inputs", state, 0},
    {"SetInputAudioBalance", "Inputs", audio, 0},
    {"GetInputAudioSyncOffset", "Inputs", state, 0},
    {"SetInputAudioSyncOffset", "Inputs", audio, 0},
    {"GetInputAudioMonitorType", "Inputs", state, 0},
    {"SetInputAudioMonitorType", "Inputs", audio, 0},
    {"GetInputAudioTracks", "Inputs", state, 0},
    {"SetInputAudioTracks", "Inputs", audio, 0},
    {"GetInputDeinterlaceMode", "Inputs", state, 0},
    {"SetInputDeinterlaceMode", "Inputs", edit, 0},
    {"GetInputDeinterlaceFieldOrder", "Inputs", state, 0},
    {"SetInputDeinterlaceFieldOrder", "Inputs", edit, 0},
    {"GetInputPropertiesListPropertyItems", "Inputs", edit, 0},
    {"PressInputPropertiesButton", "Inputs", edit, UK},  // a button can do what its kind likes

    {"GetTransitionKindList", "Transitions", state, 0},
    {"GetSceneTransitionList", "Transitions", state, 0},
    {"GetCurrentSceneTransition", "Transitions", edit, 0},  // holds a stinger's path
    {"SetCurrentSceneTransition", "Transitions", scenes, 0},
    {"SetCurrentSceneTransitionDuration", "Transitions", scenes, 0},
    {"SetCurrentSceneTransitionSettings", "Transitions", edit, UK},
    {"GetCurrentSceneTransitionCursor", "Transitions", state, 0},
    {"TriggerStudioModeTransition", "Transitions", scenes, 0},
    {"SetTBarPosition", "Transitions", scenes, 0},

    {"GetSourceFilterKindList", "Filters", state, 0},
    {"GetSourceFilterList", "Filters", sources, 0},  // holds each filter's settings
    {"GetSourceFilterDefaultSettings", "Filters", state, 0},
    {"CreateSourceFilter", "Filters", edit, FI},
    {"RemoveSourceFilter", "Filters", edit, 0},
    {"SetSourceFilterName", "Filters", edit, 0},
    {"GetSourceFilter", "Filters", edit, 0},
    {"SetSourceFilterIndex", "Filters", edit, 0},
    {"SetSourceFilterSettings", "Filters", edit, UK},
    {"SetSourceFilterEnabled", "Filters", sources, 0},

    {"GetSceneItemList", "Scene Items", state, 0},
    {"GetGroupSceneItemList", "Scene Items", state, 0},
    {"GetSceneItemId", "Scene Items", state, 0},
    {"GetSceneItemSource", "Scene Items", state, 0},
    {"CreateSceneItem", "Scene Items", edit, 0},
    {"RemoveSceneItem", "Scene Items", edit, 0},
    {"DuplicateSceneItem", "Scene Items", edit, 0},
    {"GetSceneItemTransform", "Scene Items", state, 0},
    {"SetSceneItemTransform", "Scene Items", sources, 0},
    {"GetSceneItemEnabled", "Scene Items", state, 0},
    {"SetSceneItemEnabled", "Scene Items", sources, 0},
    {"GetSceneItemLocked", "Scene Items", state, 0},
    {"SetSceneItemLocked", "Scene Items", sources, 0},
    {"GetSceneItemIndex", "Scene Items", state, 0},
    {"SetSceneItemIndex", "Scene Items", sources, 0},
    {"GetSceneItemBlendMode", "Scene Items", state, 0},
    {"SetSceneItemBlendMode", "Scene Items", sources, 0},

    {"GetVirtualCamStatus", "Outputs", state, 0},
    {"ToggleVirtualCam", "Outputs", record, 0},
    {"StartVirtualCam", "Outputs", record, 0},
    {"StopVirtualCam", "Outputs", record, 0},
    {"GetReplayBufferStatus", "Outputs", state, 0},
    {"ToggleReplayBuffer", "Outputs", record, 0},
    {"StartReplayBuffer", "Outputs", record, 0},
    {"StopReplayBuffer", "Outputs", record, 0},
    {"SaveReplayBuffer", "Outputs", record, 0},
    {"GetLastReplayBufferReplay", "Outputs", record, 0},  // the replay's path
    {"GetOutputList", "Outputs", state, 0},
    {"GetOutputStatus", "Outputs", state, 0},
    {"ToggleOutput", "Outputs", advanced, F},  // an output writes where its settings say
    {"StartOutput", "Outputs", advanced, F},
    {"StopOutput", "Outputs", advanced, F},
    {"GetOutputSettings", "Outputs", advanced, K},
    {"SetOutputSettings", "Outputs", advanced, F},

    {"GetStreamStatus", "Stream", state, 0},
    {"ToggleStream", "Stream", stream, 0},
    {"StartStream", "Stream", stream, 0},
    {"StopStream", "Stream", stream, 0},
    {"SendStreamCaption", "Stream", stream, 0},

    {"GetRecordStatus", "Record", state, 0},
    {"ToggleRecord", "Record", record, 0},
    {"StartRecord", "Record", record, 0},
    {"StopRecord", "Record", record, 0},
    {"ToggleRecordPause", "Record", record, 0},
    {"PauseRecord", "Record", record, 0},
    {"ResumeRecord", "Record", record, 0},
    {"SplitRecordFile", "Record", record, 0},
    {"CreateRecordChapter", "Record", record, 0},

    {"GetMediaInputStatus", "Media Inputs", state, 0},
    {"SetMediaInputCursor", "Media Inputs", media, 0},
    {"OffsetMediaInputCursor", "Media Inputs", media, 0},
    {"TriggerMediaInputAction", "Media Inputs", media, 0},

    {"GetStudioModeEnabled", "Ui", state, 0},
    {"SetStudioModeEnabled", "Ui", scenes, 0},
    {"OpenInputPropertiesDialog", "Ui", advanced, 0},
    {"OpenInputFiltersDialog", "Ui", advanced, 0},
    {"OpenInputInteractDialog", "Ui", advanced, 0},
    {"GetMonitorList", "Ui", state, 0},
    {"OpenVideoMixProjector", "Ui", advanced, 0},
    {"OpenSourceProjector", "Ui", advanced, 0},
};

// Settings keys known not to name a file, per kind. A kind's other keys (a text source's
// "from_file" and "text_file", a chat log's lines) are refused while files are protected.
constexpr std::string_view kColorKeys[] = {"color", "height", "width"};
// Shared by both FreeType kinds below, so a key added here is let through for each of them. Add
// one only if no value of it can name a file, since the values are not looked at.
constexpr std::string_view kFreetypeTextKeys[] = {"antialiasing", "color1",      "color2",
                                                  "custom_width", "drop_shadow", "font",
                                                  "outline",      "text",        "word_wrap"};
// Shared by the three GDI+ kinds. Keys are compared exactly, so a new spelling or a new setting
// stays refused under file protection until it is listed.
constexpr std::string_view kGdiTextKeys[] = {
    "align",     "antialiasing",   "bk_color",        "bk_opacity",       "color",
    "extents",   "extents_cx",     "extents_cy",      "extents_wrap",     "font",
    "gradient",  "gradient_color", "gradient_dir",    "gradient_opacity", "opacity",
    "outline",   "outline_color",  "outline_opacity", "outline_size",     "text",
    "transform", "valign",         "vertical"};
// For a kind that is not file safe the list is never consulted. For one that is, such as
// "invert_polarity_filter", it means that a single setting key is enough to fail, and only absent,
// null or empty settings pass.
constexpr std::span<const std::string_view> kNoKeys{};

// A row reads: kind, whether it captures, whether it is file safe, and its known keys. A kind
// without a row is refused by any of the three protections, so leaving one out is the strict
// choice. The file sources are not marked as captures, so creating an "image_source" passes when
// only captures are protected.
constexpr KindRule kInputs[] = {
    {"color_source", false, true, kColorKeys},
    {"color_source_v2", false, true, kColorKeys},
    {"color_source_v3", false, true, kColorKeys},
    {"text_ft2_source", false, true, kFreetypeTextKeys},
    {"text_ft2_source_v2", false, true, kFreetypeTextKeys},
    {"text_gdiplus", false, true, kGdiTextKeys},
    {"text_gdiplus_v2", false, true, kGdiTextKeys},
    {"text_gdiplus_v3", false, true, kGdiTextKeys},
    // Sources that read files whatever their settings say.
    {"image_source", false, false, kNoKeys},
    {"ffmpeg_source", false, false, kNoKeys},
    {"vlc_source", false, false, kNoKeys},
    {"slideshow", false, false, kNoKeys},
    {"slideshow_v2", false, false, kNoKeys},
    {"browser_source", false, false, kNoKeys},
    // Captures: screens, windows, games, cameras, audio devices. Their devices are files too.
    {"monitor_capture", true, false, kNoKeys},
    {"window_capture", true, false, kNoKeys},
    {"game_capture", true, false, kNoKeys},
    {"dshow_input", true, false, kNoKeys},
    {"wasapi_input_capture", true, false, kNoKeys},
    {"wasapi_output_capture", true, false, kNoKeys},
    {"wasapi_process_output_capture", true, false, kNoKeys},
    {"xshm_input", true, false, kNoKeys},
    {"xshm_input_v2", true, false, kNoKeys},
    {"xcomposite_input", true, false, kNoKeys},
    {"pipewire-desktop-capture-source", true, false, kNoKeys},
    {"pipewire-window-capture-source", true, false, kNoKeys},
    {"pipewire-screen-capture-source", true, false, kNoKeys},
    {"pipewire-camera-source", true, false, kNoKeys},
    {"v4l2_input", true, false, kNoKeys},
    {"pulse_input_capture", true, false, kNoKeys},
    {"pulse_output_capture", true, false, kNoKeys},
    {"alsa_input_capture", true, false, kNoKeys},
    {"jack_output_capture", true, false, kNoKeys},
    {"decklink-input", true, false, kNoKeys},
    {"coreaudio_input_capture", true, false, kNoKeys},
    {"coreaudio_output_capture", true, false, kNoKeys},
    {"display_capture", true, false, kNoKeys},
    {"screen_capture", true, false, kNoKeys},
    {"av_capture_input", true, false, kNoKeys},
    {"av_capture_input_v2", true, false, kNoKeys},
    {"sck_audio_capture", true, false, kNoKeys},
};

// The first version has one "color" key where the second has "color_add" and "color_multiply". The
// lists are kept apart, so "color" sent for "color_filter_v2" counts as an unknown key.
constexpr std::string_view kColorCorrectionKeys[] = {"brightness", "color",   "contrast",  "gamma",
                                                     "hue_shift",  "opacity", "saturation"};
constexpr std::string_view kColorCorrection2Keys[] = {"brightness", "color_add", "color_multiply",
                                                      "contrast",   "gamma",     "hue_shift",
                                                      "opacity",    "saturation"};
constexpr std::string_view kCropKeys[] = {"bottom", "cx", "cy", "left", "relative", "right", "top"};
constexpr std::string_view kScrollKeys[] = {"cx",   "cy",      "limit_cx", "limit_cy",
                                            "loop", "speed_x", "speed_y"};
constexpr std::string_view kSharpnessKeys[] = {"sharpness"};
// The same as the colour key list below plus "spill", which is therefore refused for the colour
// key kinds when files are protected.
constexpr std::string_view kChromaKeys[] = {"brightness", "contrast",       "gamma",
                                            "key_color",  "key_color_type", "opacity",
                                            "similarity", "smoothness",     "spill"};
constexpr std::string_view kColorKeyKeys[] = {"brightness", "contrast",       "gamma",
                                              "key_color",  "key_color_type", "opacity",
                                              "similarity", "smoothness"};
constexpr std::string_view kLumaKeys[] = {"luma_max", "luma_max_smooth", "luma_min",
                                          "luma_min_smooth"};
constexpr std::string_view kScaleKeys[] = {"resolution", "sampling", "undistort"};
// Serves two kinds, "gpu_delay" and "async_delay_filter", which share this single setting.
constexpr std::string_view kDelayKeys[] = {"delay_ms"};
constexpr std::string_view kGainKeys[] = {"db"};
constexpr std::string_view kGateKeys[] = {"attack_time", "close_threshold", "hold_time",
                                          "open_threshold", "release_time"};
constexpr std::string_view kSuppressKeys[] = {"intensity", "method", "suppress_level"};
// "sidechain_source" holds the name of another OBS source and not a path, which is why it may
// stand in this list.
constexpr std::string_view kCompressorKeys[] = {"attack_time",  "output_gain",      "ratio",
                                                "release_time", "sidechain_source", "threshold"};
constexpr std::string_view kLimiterKeys[] = {"release_time", "threshold"};
constexpr std::string_view kExpanderKeys[] = {"attack_time",  "detector", "knee_width",
                                              "output_gain",  "presets",  "ratio",
                                              "release_time", "threshold"};
constexpr std::string_view kEqKeys[] = {"high", "low", "mid"};

// No filter here is marked as a capture, so with only captures protected each listed kind can be
// created, even "mask_filter"; an unlisted kind is still refused.
constexpr KindRule kFilters[] = {
    {"color_filter", false, true, kColorCorrectionKeys},
    {"color_filter_v2", false, true, kColorCorrection2Keys},
    {"crop_filter", false, true, kCropKeys},
    {"scroll_filter", false, true, kScrollKeys},
    {"sharpness_filter", false, true, kSharpnessKeys},
    {"sharpness_filter_v2", false, true, kSharpnessKeys},
    {"chroma_key_filter", false, true, kChromaKeys},
    {"chroma_key_filter_v2", false, true, kChromaKeys},
    {"color_key_filter", false, true, kColorKeyKeys},
    {"color_key_filter_v2", false, true, kColorKeyKeys},
    {"luma_key_filter", false, true, kLumaKeys},
    {"luma_key_filter_v2", false, true, kLumaKeys},
    {"scale_filter", false, true, kScaleKeys},
    {"gpu_delay", false, true, kDelayKeys},
    {"async_delay_filter", false, true, kDelayKeys},
    {"gain_filter", false, true, kGainKeys},
    {"invert_polarity_filter", false, true, kNoKeys},
    {"noise_gate_filter", false, true, kGateKeys},
    {"noise_suppress_filter", false, true, kSuppressKeys},
    {"noise_suppress_filter_v2", false, true, kSuppressKeys},
    {"compressor_filter", false, true, kCompressorKeys},
    {"limiter_filter", false, true, kLimiterKeys},
    {"expander_filter", false, true, kExpanderKeys},
    {"basic_eq_filter", false, true, kEqKeys},
    // Filters that read an image or a plugin from a path.
    {"mask_filter", false, false, kNoKeys},
    {"mask_filter_v2", false, false, kNoKeys},
    {"clut_filter", false, false, kNoKeys},
    {"vst_filter", false, false, kNoKeys},
};

// Returns null alike for a missing kind, one that is not a string and one without a row. The
// callers read null as the worst case, so malformed input can't gain anything over an unknown
// kind.
const KindRule* find_kind(std::span<const KindRule> kinds, const json* kind) {
  if (!kind || !kind->is_string()) return nullptr;
  // get_ref throws when the value has another type, so the string check has to come first. The
  // reference avoids copying the name.
  const auto& name = kind->get_ref<const std::string&>();
  auto it = std::find_if(kinds.begin(), kinds.end(),
                         [&](const KindRule& rule) { return rule.kind == name; });
  // Points into a constexpr table, so the result stays valid after the call and nobody has to free
  // it.
  return it == kinds.end() ? nullptr : &*it;
}

// The new source's settings name no file: a kind that reads none, and only its known keys.
bool names_no_file(const KindRule* kind, const json* settings) {
  // The kind decides before the settings do: a source that reads files fails here even when its
  // settings are empty.
  if (!kind || !kind->file_safe) return false;
  // Without settings the request names nothing, so a file safe kind passes.
  if (!settings || settings->is_null()) return true;
  // An array, a string or a number has no keys to compare, so it is refused instead of being taken
  // for empty settings.
  if (!settings->is_object()) return false;
  for (const auto& [key, value] : settings->items()) {
    // Only the key counts, not its value. For "text_ft2_source_v2", {"text": "hi"} passes, while
    // {"from_file": false, "text": "hi"} fails on "from_file" although the value is false.
    if (std::find(kind->safe_keys.begin(), kind->safe_keys.end(), key) == kind->safe_keys.end())
      return false;
  }
  return true;
}

// The kind and settings of a source the request creates; has_kind false when the request
// changes a source whose kind it does not name.
struct Judged {
  // Tells that the request is of the creating sort, not that its kind was recognised:
  // "CreateInput" with an unlisted kind gives has_kind true and a null kind.
  bool has_kind = false;
  const KindRule* kind = nullptr;
  // Borrowed from the request's data, so a Judged must not outlive the json it was made from.
  const json* settings = nullptr;
};

// Picks the pair of members to read by the rule's flag, because inputs and filters use different
// names and separate kind tables. A kind listed only as a filter is thus unknown when sent as an
// input.
Judged judged_source(const RequestRule& rule, const json* data) {
  // Lets a request without data take the same path as one with empty data. Nothing can be found in
  // this local object, so no pointer to it leaves the function.
  const json empty = json::object();
  const json& d = data ? *data : empty;
  if (rule.touches & kInputSettings)
    return {true, find_kind(input_kinds(), find_member(d, "inputKind")),
            find_member(d, "inputSettings")};
  if (rule.touches & kFilterSettings)
    return {true, find_kind(filter_kinds(), find_member(d, "filterKind")),
            find_member(d, "filterSettings")};
  // Reached by the requests on existing sources. has_kind stays false, which judge takes as
  // possibly a file and possibly a capture.
  return {};
}

// A rule with one of these flags is judged by what the request carries. A new flag of that sort
// has to be added here too, or judge would never look at the source.
constexpr unsigned kJudgedBySettings = kInputSettings | kFilterSettings | kSettingsOfUnknownKind;

// Keeps the same order as the chain in judge, so an unknown request is refused for the same reason
// as a known one that every protection objects to. With files and captures on, both give files.
Limit first_protection(const RemoteChoices& c) {
  if (c.protect_stream_key) return Limit::stream_key;
  if (c.protect_files) return Limit::files;
  if (c.protect_captures) return Limit::captures;
  return Limit::none;
}

}  // namespace

// Gives the word that is written to the activity log for a blocked request.
std::string_view ability_name(Ability ability) {
  // Indexed by the enumerator's value, so the names must stand in the order in which Ability
  // declares them. The array's size rejects a name too many, but one too few would compile and
  // leave an empty name at the end.
  static constexpr std::array<std::string_view, kAbilityCount> kNames = {
      "state",  "scenes",   "sources", "audio",     "media",   "stream",
      "record", "previews", "edit",    "streamKey", "advanced"};
  return kNames[static_cast<std::size_t>(ability)];
}

// Every ability must be settled here for each profile; the protections come later and can only
// take away from what this allows.
bool profile_allows(Profile profile, Ability ability) {
  switch (profile) {
    case Profile::full:
      return true;
    case Profile::producer:
      // Written as a list of exceptions: an ability added to the enum is open to this profile
      // unless it is named here too.
      return ability != edit && ability != stream_key && ability != advanced;
    case Profile::view:
      // Written the other way round, as a list of what is allowed, so a new ability stays closed
      // to this profile until it is added.
      return ability == state || ability == previews;
  }
  // Reached only with a value outside the three profiles, which is allowed nothing. The switch has
  // no default, so a compiler that warns about unhandled enumerators can point here when a profile
  // is added.
  return false;
}

// This and the two functions below return views of static tables, so the spans can be kept for as
// long as the program runs.
std::span<const RequestRule> request_rules() {
  return kRequests;
}
std::span<const KindRule> input_kinds() {
  return kInputs;
}
std::span<const KindRule> filter_kinds() {
  return kFilters;
}

// A plain scan with an exact, case-sensitive comparison: "getversion" does not match "GetVersion"
// and counts as unknown. Should a name appear twice, the row that comes first wins.
const RequestRule* find_request_rule(std::string_view request_type) {
  auto it = std::find_if(std::begin(kRequests), std::end(kRequests),
                         [&](const RequestRule& r) { return r.request_type == request_type; });
  return it == std::end(kRequests) ? nullptr : &*it;
}

// Returns the ability along with the refusal, so a caller can log what kind of request was
// stopped. request_data may be null, and it is read only for rules judged by their settings.
Verdict judge(std::string_view request_type, const json* request_data,
              const RemoteChoices& choices) {
  const RequestRule* rule = find_request_rule(request_type);
  if (!rule) {
    // Unknown: obs-websocket may know it (a newer version, a typo it refuses itself); only
    // full control with no protection lets it through.
    if (!choices.limited()) return {advanced, Limit::none};
    // An unknown request counts as advanced, so any profile but full is named as the reason. Under
    // full control it is the first protection that is on: with only the files protected, the
    // verdict is Limit::files.
    return {advanced,
            choices.profile != Profile::full ? Limit::profile : first_protection(choices)};
  }
  Verdict verdict{rule->ability, Limit::none};
  // Comes before the protections and returns at once, so the user reads the broader reason. Under
  // the producer profile "GetStreamServiceSettings" is refused for the profile even when the
  // stream key is protected as well.
  if (!profile_allows(choices.profile, rule->ability)) {
    verdict.refusal = Limit::profile;
    return verdict;
  }
  // Most rows have none of these flags, so for them the kind tables are not searched at all.
  const bool by_settings = (rule->touches & kJudgedBySettings) != 0;
  const Judged source = by_settings ? judged_source(*rule, request_data) : Judged{};
  // A source that reads a file could show the key's file as well as any other.
  const bool file_free =
      by_settings && source.has_kind && names_no_file(source.kind, source.settings);
  // The chain stops at the first protection that objects. Creating a "color_source" with only
  // "color" and "width" is file free and no capture, so it passes all three. Creating a
  // "monitor_capture" is refused as stream_key or files if one of those is on, since its kind is
  // not file safe, and as captures only when that protection stands alone.
  if (choices.protect_stream_key &&
      (rule->ability == stream_key || (rule->touches & kTouchesKey) || (by_settings && !file_free)))
    verdict.refusal = Limit::stream_key;
  else if (choices.protect_files &&
           ((rule->touches & kTouchesFiles) || (by_settings && !file_free)))
    verdict.refusal = Limit::files;
  else if (choices.protect_captures && by_settings &&
           !(source.has_kind && source.kind && !source.kind->capture))
    verdict.refusal = Limit::captures;
  // The refusal is still Limit::none here when no protection objected, which means the request is
  // allowed.
  return verdict;
}

// This text goes back to the service as the comment of the failed request's status, so it is
// worded for the person who reads it there and names the setting that is in the way.
std::string refusal_comment(Limit refusal, Profile profile) {
  switch (refusal) {
    case Limit::none:
      return {};
    case Limit::profile:
      // The only case that uses the profile; for the others the argument makes no difference.
      return "Remote control is limited to the " + std::string(profile_title(profile)) +
             " profile on this computer";
    case Limit::stream_key:
      return "Blocked on this computer: \"Protect the stream key\" is on";
    case Limit::files:
      return "Blocked on this computer: \"Protect files on this computer\" is on";
    case Limit::captures:
      return "Blocked on this computer: \"Protect what this computer shows and hears\" is on";
  }
  // Every enumerator returns above; this covers a value outside the enum, which would otherwise
  // run off the end of a function that must return a string.
  return {};
}

}  // namespace sorvel::relay
