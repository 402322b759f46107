/*
 * Decides what a relayed request may do under the user's choices, and cuts what its answer may
 * show. A request is looked up in a constant table that gives the ability it needs and marks for
 * what it touches; the kinds of inputs and filters have tables of their own. judge checks the
 * ability first and the protections after it, looking into the request's settings where the marks
 * ask for that. Its Verdict then feeds the refusal texts and, once OBS has answered,
 * redact_answer, which needs the choices the request was judged by. Nothing here changes between
 * calls: the tables are constants, and what the guard knows of existing inputs comes in through
 * InputKinds.
 */
#include "remote/rules.hpp"

#include "core/json_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

namespace sorvel::remote {

using nlohmann::json;

namespace {

using enum Ability;

// The whole request list of obs-websocket 5.7, in the protocol's order, with its categories, and
// the requests it registers without documenting them. Reads whose answer can hold a local path or
// a secret are never `state`: the settings of inputs, filters and outputs, the record folder and
// the last replay, profile parameters, persistent data, private settings, and the defaults of a
// kind (a plugin may default to a path). The lists a producer needs (a source's filters, the
// current transition) are answered with their settings cut (see redact_answer).
constexpr unsigned F = kTouchesFiles;
// A request with this mark is refused whenever the stream key is protected, whatever its data
// holds.
constexpr unsigned K = kTouchesKey;
// For requests whose effect cannot be read from their data: either protection, files or key, is
// enough to refuse them.
constexpr unsigned FK = kTouchesFiles | kTouchesKey;
// The request creates an input and names its kind and settings itself, so judge can look into
// both.
constexpr unsigned IN = kInputSettings;
constexpr unsigned FI = kFilterSettings;
// The request carries settings or presses a button but does not name the kind. Unless the kind is
// learnt elsewhere, it fails the settings check of each protection that is on.
constexpr unsigned UK = kSettingsOfUnknownKind;
// judge asks InputKinds for the kind of the input named in the request, and that kind can open the
// request to the `text` ability.
constexpr unsigned EI = kExistingInput;

// Columns: request, category, the ability it needs, and its marks. With marks of 0 the ability
// alone decides and no protection applies. A request without a row counts as unknown and needs
// `advanced`, so a new request starts out closed until it is given a row. Lookup stops at the
// first match, so a second row of the same name would have no effect.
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
    // Registered, not documented: what plugins and the frontend keep beside a source's settings.
    {"GetSourcePrivateSettings", "Sources", advanced, K},
    {"SetSourcePrivateSettings", "Sources", advanced, FK | UK},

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
    {"GetInputDefaultSettings", "Inputs", edit, 0},
    {"GetInputSettings", "Inputs", edit, EI},  // a text source's: `text`, cut to what it shows
    {"SetInputSettings", "Inputs", edit, UK | EI},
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
    {"GetInputPropertiesListPropertyItems", "Inputs", edit, 0},  // devices, window titles
    // A button can do what its kind likes; a browser source's refresh is `text`.
    {"PressInputPropertiesButton", "Inputs", edit, UK | EI},

    {"GetTransitionKindList", "Transitions", state, 0},
    {"GetSceneTransitionList", "Transitions", state, 0},
    {"GetCurrentSceneTransition", "Transitions", scenes, 0},  // a stinger's path: cut
    {"SetCurrentSceneTransition", "Transitions", scenes, 0},
    {"SetCurrentSceneTransitionDuration", "Transitions", scenes, 0},
    {"SetCurrentSceneTransitionSettings", "Transitions", edit, UK},
    {"GetCurrentSceneTransitionCursor", "Transitions", state, 0},
    {"TriggerStudioModeTransition", "Transitions", scenes, 0},
    {"SetTBarPosition", "Transitions", scenes, 0},

    {"GetSourceFilterKindList", "Filters", state, 0},
    {"GetSourceFilterList", "Filters", sources, 0},  // each filter's settings: cut
    {"GetSourceFilterDefaultSettings", "Filters", edit, 0},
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
    // Registered, not documented.
    {"GetSceneItemPrivateSettings", "Scene Items", advanced, K},
    {"SetSceneItemPrivateSettings", "Scene Items", advanced, FK | UK},

    {"GetVirtualCamStatus", "Outputs", state, 0},
    {"ToggleVirtualCam", "Outputs", record, 0},
    {"StartVirtualCam", "Outputs", record, 0},
    {"StopVirtualCam", "Outputs", record, 0},
    {"GetReplayBufferStatus", "Outputs", state, 0},
    {"ToggleReplayBuffer", "Outputs", record, 0},
    {"StartReplayBuffer", "Outputs", record, 0},
    {"StopReplayBuffer", "Outputs", record, 0},
    {"SaveReplayBuffer", "Outputs", record, 0},
    {"GetLastReplayBufferReplay", "Outputs", advanced,
     0},  // the replay's path, as the record folder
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
    {"StopRecord", "Record", record, 0},  // answers the file's path: cut without `advanced`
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

    {"GetCanvasList", "Canvases", state, 0},
};

// Settings keys known not to name a file, per kind. A kind's other keys (a text source's
// "from_file" and "text_file", a chat log's lines) are refused while files are protected.
constexpr std::string_view kColorKeys[] = {"color", "height", "width"};
// These lists serve twice: a request that sets a key outside its kind's list is refused while
// files are protected, and an answer that has to be cut keeps just the listed keys. Adding a key
// therefore opens it for writing and for reading.
constexpr std::string_view kFreetypeTextKeys[] = {"antialiasing", "color1",      "color2",
                                                  "custom_width", "drop_shadow", "font",
                                                  "outline",      "text",        "word_wrap"};
constexpr std::string_view kGdiTextKeys[] = {
    "align",     "antialiasing",   "bk_color",        "bk_opacity",       "color",
    "extents",   "extents_cx",     "extents_cy",      "extents_wrap",     "font",
    "gradient",  "gradient_color", "gradient_dir",    "gradient_opacity", "opacity",
    "outline",   "outline_color",  "outline_opacity", "outline_size",     "text",
    "transform", "valign",         "vertical"};
// With a kind marked file safe, an empty list means that only absent, null or empty settings pass.
// With a kind that reads files the list is not looked at.
constexpr std::span<const std::string_view> kNoKeys{};

constexpr CaptureCheck image = CaptureCheck::image, vlc = CaptureCheck::vlc,
                       slideshow = CaptureCheck::slideshow, always = CaptureCheck::always,
                       none = CaptureCheck::none, media_source = CaptureCheck::media;
// Columns: kind, whether it captures, whether it is free of files, its known keys, how its
// settings are checked for captures, and whether it is a text source. A kind without a row is not
// refused here but in judge, where a null rule fails the file and the capture checks. Putting a
// kind in this table can therefore only loosen what is allowed, so its flags need to be certain.
constexpr KindRule kInputs[] = {
    {"color_source", false, true, kColorKeys},
    {"color_source_v2", false, true, kColorKeys},
    {"color_source_v3", false, true, kColorKeys},
    {"text_ft2_source", false, true, kFreetypeTextKeys, none, true},
    {"text_ft2_source_v2", false, true, kFreetypeTextKeys, none, true},
    {"text_gdiplus", false, true, kGdiTextKeys, none, true},
    {"text_gdiplus_v2", false, true, kGdiTextKeys, none, true},
    {"text_gdiplus_v3", false, true, kGdiTextKeys, none, true},
    // Sources that read files whatever their settings say; whether they capture, their settings
    // say (a device node, a capture format, "screen://").
    {"image_source", false, false, kNoKeys, image},
    {"ffmpeg_source", false, false, kNoKeys, media_source},
    {"vlc_source", false, false, kNoKeys, vlc},
    {"slideshow", false, false, kNoKeys, slideshow},
    {"slideshow_v2", false, false, kNoKeys, slideshow},
    // The page it loads, whatever its address, may ask for the camera and the microphone.
    {"browser_source", true, false, kNoKeys, always},
    // Captures: screens, windows, games, cameras, audio devices. Their devices are files too.
    {"monitor_capture", true, false, kNoKeys, always},
    {"window_capture", true, false, kNoKeys, always},
    {"game_capture", true, false, kNoKeys, always},
    {"dshow_input", true, false, kNoKeys, always},
    {"wasapi_input_capture", true, false, kNoKeys, always},
    {"wasapi_output_capture", true, false, kNoKeys, always},
    {"wasapi_process_output_capture", true, false, kNoKeys, always},
    {"xshm_input", true, false, kNoKeys, always},
    {"xshm_input_v2", true, false, kNoKeys, always},
    {"xcomposite_input", true, false, kNoKeys, always},
    {"pipewire-desktop-capture-source", true, false, kNoKeys, always},
    {"pipewire-window-capture-source", true, false, kNoKeys, always},
    {"pipewire-screen-capture-source", true, false, kNoKeys, always},
    {"pipewire-camera-source", true, false, kNoKeys, always},
    {"v4l2_input", true, false, kNoKeys, always},
    {"pulse_input_capture", true, false, kNoKeys, always},
    {"pulse_output_capture", true, false, kNoKeys, always},
    {"alsa_input_capture", true, false, kNoKeys, always},
    {"jack_output_capture", true, false, kNoKeys, always},
    {"decklink-input", true, false, kNoKeys, always},
    {"coreaudio_input_capture", true, false, kNoKeys, always},
    {"coreaudio_output_capture", true, false, kNoKeys, always},
    {"display_capture", true, false, kNoKeys, always},
    {"screen_capture", true, false, kNoKeys, always},
    {"av_capture_input", true, false, kNoKeys, always},
    {"av_capture_input_v2", true, false, kNoKeys, always},
    {"sck_audio_capture", true, false, kNoKeys, always},
};

// Keys are compared exactly, case included. One unlisted key refuses the whole request rather than
// being dropped from it, whereas in an answer the unlisted keys are dropped and the rest is kept.
constexpr std::string_view kColorCorrectionKeys[] = {"brightness", "color",   "contrast",  "gamma",
                                                     "hue_shift",  "opacity", "saturation"};
constexpr std::string_view kColorCorrection2Keys[] = {"brightness", "color_add", "color_multiply",
                                                      "contrast",   "gamma",     "hue_shift",
                                                      "opacity",    "saturation"};
constexpr std::string_view kCropKeys[] = {"bottom", "cx", "cy", "left", "relative", "right", "top"};
constexpr std::string_view kScrollKeys[] = {"cx",   "cy",      "limit_cx", "limit_cy",
                                            "loop", "speed_x", "speed_y"};
constexpr std::string_view kSharpnessKeys[] = {"sharpness"};
constexpr std::string_view kChromaKeys[] = {"brightness", "contrast",       "gamma",
                                            "key_color",  "key_color_type", "opacity",
                                            "similarity", "smoothness",     "spill"};
constexpr std::string_view kColorKeyKeys[] = {"brightness", "contrast",       "gamma",
                                              "key_color",  "key_color_type", "opacity",
                                              "similarity", "smoothness"};
constexpr std::string_view kLumaKeys[] = {"luma_max", "luma_max_smooth", "luma_min",
                                          "luma_min_smooth"};
constexpr std::string_view kScaleKeys[] = {"resolution", "sampling", "undistort"};
constexpr std::string_view kDelayKeys[] = {"delay_ms"};
constexpr std::string_view kGainKeys[] = {"db"};
constexpr std::string_view kGateKeys[] = {"attack_time", "close_threshold", "hold_time",
                                          "open_threshold", "release_time"};
constexpr std::string_view kSuppressKeys[] = {"intensity", "method", "suppress_level"};
// "sidechain_source" holds the name of another OBS source, not a path, which is why it may be
// listed.
constexpr std::string_view kCompressorKeys[] = {"attack_time",  "output_gain",      "ratio",
                                                "release_time", "sidechain_source", "threshold"};
constexpr std::string_view kLimiterKeys[] = {"release_time", "threshold"};
constexpr std::string_view kExpanderKeys[] = {"attack_time",  "detector", "knee_width",
                                              "output_gain",  "presets",  "ratio",
                                              "release_time", "threshold"};
constexpr std::string_view kEqKeys[] = {"high", "low", "mid"};

// Filters share KindRule and the lookup with inputs, but the tables stay apart: a filter kind sent
// as an inputKind is not found and counts as unknown. The last four rows are not file safe, so
// names_no_file refuses them even with empty settings.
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

// The pointer goes into one of the constant tables, so it stays good for the whole run. Null means
// a kind without a row, which callers must treat as not known, never as harmless.
const KindRule* find_kind(std::span<const KindRule> kinds, std::string_view name) {
  auto it = std::find_if(kinds.begin(), kinds.end(),
                         [&](const KindRule& rule) { return rule.kind == name; });
  return it == kinds.end() ? nullptr : &*it;
}

// A kind that is missing, or is a number or an object, ends as null just like an unknown name, so
// malformed requests take the strict path.
const KindRule* find_kind(std::span<const KindRule> kinds, const json* kind) {
  if (!kind || !kind->is_string()) return nullptr;
  return find_kind(kinds, std::string_view(kind->get_ref<const std::string&>()));
}

// Looks at the key's name alone. Whether the kind may have settings at all is for the caller to
// check first through file_safe.
bool is_safe_key(const KindRule& kind, std::string_view key) {
  return std::find(kind.safe_keys.begin(), kind.safe_keys.end(), key) != kind.safe_keys.end();
}

// The new source's settings name no file: a kind that reads none, and only its known keys.
bool names_no_file(const KindRule* kind, const json* settings) {
  // Comes before the settings are looked at: a kind that is unknown or reads files fails even when
  // it is created without settings.
  if (!kind || !kind->file_safe) return false;
  // Absent settings name nothing, so the source simply starts with its defaults.
  if (!settings || settings->is_null()) return true;
  // An array or a string has no keys to compare, so it cannot be shown to name no file.
  if (!settings->is_object()) return false;
  // For "text_gdiplus_v2", {"text": "Hi", "color": 255} passes, while {"text": "Hi",
  // "read_from_file": true} fails on its second key. The values are not examined.
  for (const auto& [key, value] : settings->items())
    if (!is_safe_key(*kind, key)) return false;
  return true;
}

// What a media, VLC, image or slideshow source may be pointed at while captures are protected: a
// local file whose name ends in a known extension (a device node has none: "/dev/video0"), with
// no protocol or device prefix before it ("pipe:", "concat:", a capture format's ":0.0"), or a
// stream URL of a network protocol. Everything else is refused: "screen://", "v4l2://",
// "dshow://", "avfoundation" devices, an x11grab, gdigrab, dshow, pulse or alsa format.
constexpr std::string_view kPictureExtensions[] = {"bmp", "gif", "jpeg", "jpg", "jxr",
                                                   "png", "psd", "tga",  "webp"};
// Written in lower case because local_file_named lowers the path's extension before comparing; an
// entry with a capital letter would never match.
constexpr std::string_view kMediaExtensions[] = {
    "3gp", "aac",  "avi", "flac", "flv", "gif", "m2ts", "m4a", "m4v", "mkv",  "mov", "mp3",
    "mp4", "mpeg", "mpg", "mts",  "mxf", "ogg", "opus", "ts",  "wav", "webm", "wma", "wmv"};
// Compared as they stand, without lowering, so a scheme written in capitals is refused. "file"
// must stay out: it would let a URL name a local path without the checks of local_file_named.
constexpr std::string_view kStreamSchemes[] = {"http",  "https", "rist", "rtmp",
                                               "rtmps", "rtsp",  "srt",  "udp"};

// The cast matters where char is signed: the bytes of a UTF-8 letter such as "é" would be
// negative, count as below 0x20, and make paths with accents fail.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Judges the text of the path and never touches the disk, so a file that does not exist passes as
// well.
bool local_file_named(const json& value, std::span<const std::string_view> extensions) {
  if (!value.is_string()) return false;
  const std::string_view path = value.get_ref<const std::string&>();
  // An empty path is refused too, so a request cannot clear the file of an image source while
  // captures are protected.
  if (path.empty() || has_control_character(path)) return false;
  // A colon only as a drive letter's ("C:\clips\a.mp4"): nothing names a protocol or a device.
  const auto colon = path.find(':');
  // "C:\clips\a.mp4" has its colon at index 1 after a letter and no second one, so it goes on.
  // "pipe:1.mp4" has it at index 4 and "C:\a:b.mp4" has a second one: both are refused. So is a
  // file whose own name holds a colon, as Linux permits.
  if (colon != std::string_view::npos &&
      (colon != 1 || !std::isalpha(static_cast<unsigned char>(path[0])) ||
       path.find(':', colon + 1) != std::string_view::npos))
    return false;
  // The dot counts only when it comes after the last separator of either style: in
  // "/clips.mp4/video0" the dot is at 6 and the slash at 10, so the name has no extension. A path
  // that is nothing but ".mp4" is refused because its dot is at 0.
  const auto dot = path.rfind('.');
  const auto slash = path.find_last_of("/\\");
  if (dot == std::string_view::npos || dot == 0 || (slash != std::string_view::npos && dot < slash))
    return false;
  // "A.MP4" gives "mp4". A trailing dot gives an empty extension, which is in neither list.
  // tolower is undefined for negative values, hence the cast to unsigned char.
  std::string extension(path.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// The counterpart of local_file_named for what comes over the network. The host and path are not
// looked at, only the scheme and that something follows it.
bool stream_url(const json& value) {
  if (!value.is_string()) return false;
  const std::string_view url = value.get_ref<const std::string&>();
  if (has_control_character(url)) return false;
  const auto at = url.find("://");
  // `at + 3` is the position just past "://"; when it equals the size, the URL is a bare scheme
  // with nothing to open.
  if (at == std::string_view::npos || at + 3 == url.size()) return false;
  // The scheme is everything before the first "://", so a prefix cannot hide in front of it:
  // "concat:http" is compared as a whole and matches nothing.
  const std::string_view scheme = url.substr(0, at);
  return std::find(std::begin(kStreamSchemes), std::end(kStreamSchemes), scheme) !=
         std::end(kStreamSchemes);
}

bool one_of(std::string_view key, std::initializer_list<std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A playlist ([{"value": …, "hidden": …, "selected": …}]) whose every entry passes `entry`.
template <class Entry>
bool list_of(const json& value, Entry entry) {
  // A single string in place of a list is refused, since `entry` would never see it.
  if (!value.is_array()) return false;
  // An empty list passes: it shows nothing.
  for (const auto& item : value) {
    if (!item.is_object()) return false;
    for (const auto& [key, v] : item.items()) {
      if (key == "value") {
        if (!entry(v)) return false;
      } else if (!one_of(key, {"hidden", "selected", "uuid"})) {
        // A key that is not known could carry a second path beside "value", so it fails the whole
        // list.
        return false;
      }
    }
    // Without a "value" nothing of this entry has gone through `entry`, so it cannot count as
    // checked.
    if (!item.contains("value")) return false;
  }
  return true;
}

// Expects an object, which capture_free makes sure of. Two shapes pass, a local file or a network
// stream, and a mix of their fields is refused so that the request cannot name one source and open
// another.
bool media_capture_free(const json& settings, bool creating) {
  static constexpr std::string_view kPlain[] = {
      "buffering_mb", "clear_on_media_end",  "close_when_inactive",
      "color_range",  "hw_decode",           "linear_alpha",
      "looping",      "reconnect_delay_sec", "restart_on_activate",
      "seekable",     "speed_percent"};
  const json* local = find_member(settings, "is_local_file");
  // Must come before the get<bool>() below, which throws on any other type.
  if (local && !local->is_boolean()) return false;
  const json* file = find_member(settings, "local_file");
  const json* input = find_member(settings, "input");
  const json* format = find_member(settings, "input_format");
  for (const auto& [key, value] : settings.items())
    if (std::find(std::begin(kPlain), std::end(kPlain), key) == std::end(kPlain) &&
        !one_of(key, {"is_local_file", "local_file", "input", "input_format"}))
      return false;  // "ffmpeg_options" among them: it can choose a device's demuxer
  // True also when the request holds only `is_local_file`, as flipping that flag alone changes
  // which stored source is played.
  const bool names_source = local || file || input || format;
  // A change that names nothing of where the media comes from keeps the streamer's own choice.
  if (!creating && !names_source) return true;
  // Created, the media source reads a local file unless told otherwise; a change must say.
  const bool is_local = local ? local->get<bool>() : creating;
  // A change that gives a file or an input without the flag is refused, because which of the two
  // the source uses now is not known here. {"local_file": "/a.mp4"} fails as a change but passes
  // for a new source.
  if (!local && !creating) return false;
  // A new source may leave the file out, for it then has none. A change has to bring it along:
  // {"is_local_file": true} alone would turn the source to a stored path that was never checked
  // here.
  if (is_local)
    return (!file || local_file_named(*file, kMediaExtensions)) && (file || creating) && !input &&
           !format;
  // The format has to be present and empty. Left out of a change, an earlier format could stay in
  // force and make the input open as a device; so a stream URL without "input_format" is refused,
  // even for a new source.
  return input && stream_url(*input) && format && format->is_string() &&
         format->get_ref<const std::string&>().empty() && !file;
}

// Needs no `creating`: settings without a playlist name no media, so they pass both for a new
// source and for a change.
bool vlc_capture_free(const json& settings) {
  for (const auto& [key, value] : settings.items()) {
    if (key == "playlist") {
      // An entry has to pass just one of the three checks. Pictures are among them because VLC
      // shows those too.
      if (!list_of(value, [](const json& v) {
            return local_file_named(v, kMediaExtensions) ||
                   local_file_named(v, kPictureExtensions) || stream_url(v);
          }))
        return false;
    } else if (!one_of(key, {"loop", "shuffle", "playback_behavior", "network_caching", "track",
                             "subtitle_enable", "subtitle"})) {
      // Keys outside the list are refused whatever their value, so an option added to the plugin
      // later stays closed until it is listed.
      return false;
    }
  }
  return true;
}

bool image_capture_free(const json& settings) {
  for (const auto& [key, value] : settings.items()) {
    if (key == "file") {
      // The image source draws one local picture, so unlike the VLC source no URL is accepted
      // here.
      if (!local_file_named(value, kPictureExtensions)) return false;
    } else if (!one_of(key, {"unload", "linear_alpha"})) {
      return false;
    }
  }
  return true;
}

bool slideshow_capture_free(const json& settings) {
  for (const auto& [key, value] : settings.items()) {
    // Folders are refused in practice: an entry such as "/pics/holiday" has no extension. Files
    // have to be listed one by one.
    if (key == "files") {
      if (!list_of(value, [](const json& v) { return local_file_named(v, kPictureExtensions); }))
        return false;
    } else if (!one_of(key, {"loop", "hide", "randomize", "playback_behavior", "slide_mode",
                             "slide_time", "transition", "transition_speed", "use_custom_size"})) {
      return false;
    }
  }
  return true;
}

// The kind and settings of a source the request creates; has_kind false when the request
// changes a source whose kind it does not name.
struct Judged {
  bool has_kind = false;
  // Null while has_kind is true means the request names a kind without a row, or no kind; the file
  // and capture checks both fail then.
  const KindRule* kind = nullptr;
  // Points into the request's own JSON, so a Judged must not outlive the request it was made from.
  const json* settings = nullptr;
  // Of the capture checks, the media source's is the one that reads it: a change must say what a
  // new source may leave to the default.
  bool creating = false;
};

// `empty` stands in when there is no data, so the lookups run the same way and find nothing. A
// creating request without data thus yields has_kind true with a null kind, which the protections
// refuse.
Judged judged_source(const RequestRule& rule, const json* data) {
  const json empty = json::object();
  const json& d = data ? *data : empty;
  if (rule.touches & kInputSettings)
    return {true, find_kind(input_kinds(), find_member(d, "inputKind")),
            find_member(d, "inputSettings"), true};
  if (rule.touches & kFilterSettings)
    return {true, find_kind(filter_kinds(), find_member(d, "filterKind")),
            find_member(d, "filterSettings"), true};
  // For a request that changes settings without naming the kind. judge fills this in for
  // SetInputSettings when the guard knows the input; otherwise it stays without a kind and fails
  // the checks.
  return {};
}

// kExistingInput is left out on purpose of the check: GetInputSettings carries that mark alone and
// brings no settings to judge.
constexpr unsigned kJudgedBySettings = kInputSettings | kFilterSettings | kSettingsOfUnknownKind;

// What an existing input, whose kind the guard knows, may be asked with the `text` ability: a
// text source's shown keys changed or read, a browser source refreshed.
bool text_request(std::string_view type, const KindRule& kind, const json& data) {
  // Reading is allowed for the text kinds as a whole; the keys that may be seen are sorted out
  // later, when redact_answer cuts the answer.
  if (type == "GetInputSettings") return kind.text;
  // The settings have to be there and hold known keys only. {"text": "Goal 2"} can go by `text`;
  // adding "from_file" makes the same request need `edit`.
  if (type == "SetInputSettings") {
    const json* settings = find_member(data, "inputSettings");
    return kind.text && settings && settings->is_object() && names_no_file(&kind, settings);
  }
  // Both the kind and the button must match. Another button of a browser source, or a button of
  // this name on another kind, still needs `edit`.
  if (type == "PressInputPropertiesButton") {
    const json* property = find_member(data, "propertyName");
    return kind.kind == "browser_source" && property && property->is_string() &&
           property->get_ref<const std::string&>() == "refreshnocache";
  }
  return false;
}

// A flag is set when that protection is on and would refuse the request by itself. Several can be
// set at once; named_protection picks the one to tell the user.
struct Refusers {
  bool key = false;
  bool files = false;
  bool captures = false;
};

// The protection that truly refused, among those that would: the one whose concern the request
// is (the key's own requests, a source that can capture), else files, else the key.
Limit named_protection(const RequestRule& rule, const Judged& source, const Refusers& r) {
  // First, so that a request about the key is not reported as a matter of files:
  // BroadcastCustomEvent, which carries both marks, names the key when both protections are on.
  if (r.key && (rule.ability == stream_key || (rule.touches & kTouchesKey)))
    return Limit::stream_key;
  // A source that is unknown counts as one that can capture. With all three protections on, a new
  // "monitor_capture" is reported under captures, but a "text_gdiplus" with an unlisted key under
  // files, since that kind cannot capture.
  const bool may_capture = !source.has_kind || !source.kind || source.kind->capture ||
                           source.kind->capture_check != CaptureCheck::none;
  if (r.captures && may_capture) return Limit::captures;
  if (r.files) return Limit::files;
  // Reached when the kind cannot capture and files are not protected: captures still refused it,
  // so the refusal must carry a name. Falling through to none would let the request pass.
  if (r.captures) return Limit::captures;
  if (r.key) return Limit::stream_key;
  return Limit::none;
}

}  // namespace

// True only when the settings can be shown not to capture. `creating` tells a new source from a
// change to one whose stored settings are not seen.
bool capture_free(const KindRule& kind, const json* settings, bool creating) {
  if (kind.capture) return false;
  const json empty = json::object();
  // Missing and null settings are read as an empty object, so the checks below can rely on having
  // an object to walk through.
  const json& s = settings && !settings->is_null() ? *settings : empty;
  if (!s.is_object()) return false;
  switch (kind.capture_check) {
    case CaptureCheck::none:
      // Kinds that do not capture are still held to their known keys, so an unlisted key refuses
      // them under this protection as well as under files.
      return names_no_file(&kind, &s);
    case CaptureCheck::always:
      return false;
    case CaptureCheck::media:
      return media_capture_free(s, creating);
    case CaptureCheck::vlc:
      return vlc_capture_free(s);
    case CaptureCheck::image:
      return image_capture_free(s);
    case CaptureCheck::slideshow:
      return slideshow_capture_free(s);
  }
  // For a value outside the enum: refusing is the fallback, here as in profile_allows.
  return false;
}

bool profile_allows(Profile profile, Ability ability) {
  switch (profile) {
    case Profile::full:
      return true;
    case Profile::producer:
      // Written as what is left out, so an ability added to the enum is granted to the producer
      // unless it is named here. The view profile below works the other way round and has to list
      // what it grants.
      return ability != edit && ability != stream_key && ability != advanced;
    case Profile::view:
      return ability == state || ability == previews;
    case Profile::custom:
      // A custom set is held in the ability bits, which this function does not see. Use
      // choices_allow to ask about the user's choices; asked here, custom grants nothing.
      return false;
  }
  return false;
}

bool choices_allow(const RemoteChoices& choices, Ability ability) {
  // The bits count for the custom profile alone. With another profile they may hold anything and
  // are ignored.
  if (choices.profile == Profile::custom) return (choices.abilities & ability_bit(ability)) != 0;
  return profile_allows(choices.profile, ability);
}

// The spans returned here and below view constants, so callers may keep them and the rules they
// point to.
std::span<const RequestRule> request_rules() {
  return kRequests;
}
std::span<const KindRule> input_kinds() {
  return kInputs;
}
std::span<const KindRule> filter_kinds() {
  return kFilters;
}
const KindRule* find_input_kind(std::string_view kind) {
  return find_kind(input_kinds(), kind);
}

// The name is matched exactly, case included. Null sends judge down its path for unknown requests.
const RequestRule* find_request_rule(std::string_view request_type) {
  auto it = std::find_if(std::begin(kRequests), std::end(kRequests),
                         [&](const RequestRule& r) { return r.request_type == request_type; });
  return it == std::end(kRequests) ? nullptr : &*it;
}

// Gives one refusal even when several would apply: the profile's comes before any protection's.
// `kinds` may be null, and an existing input then counts as not known. The pointers taken from
// request_data are used within the call and not kept in the Verdict.
Verdict judge(std::string_view request_type, const json* request_data, const RemoteChoices& choices,
              const InputKinds* kinds) {
  const RequestRule* rule = find_request_rule(request_type);
  if (!rule) {
    // Unknown: obs-websocket may know it (a newer version, a typo it refuses itself); only
    // full control with no protection, or a custom set with `advanced`, lets it through.
    if (!choices.limited()) return {advanced, Limit::none};
    // The order picks the reason given. A producer sending an unknown request is told about the
    // profile, whether or not protections are on; a custom set with `advanced` and files protected
    // gets Limit::unknown.
    if (!choices_allow(choices, advanced)) return {advanced, Limit::profile};
    if (choices.protect_stream_key || choices.protect_files || choices.protect_captures)
      return {advanced, Limit::unknown};
    return {advanced, Limit::none};
  }
  Verdict verdict{rule->ability, Limit::none};
  const json empty = json::object();
  // Data that is not an object is replaced by an empty one, so it names no input and no settings.
  // `data` may refer to `empty`, which therefore has to live as long.
  const json& data = request_data && request_data->is_object() ? *request_data : empty;

  // An existing input the guard knows: its kind stands in for the one the request does not name.
  const KindRule* existing = nullptr;
  // Not the same as `existing` being set: the guard may know a kind that has no row here. Then
  // known is true and existing null, and kind_unknown stays false, because learning the kind again
  // would not help.
  bool known = false;
  if (rule->touches & kExistingInput) {
    std::optional<std::string> kind = kinds ? kinds->kind_of(data) : std::nullopt;
    known = kind.has_value();
    if (known) existing = find_input_kind(*kind);
  }
  // Worked out even when `edit` is allowed, since the refresh of a browser source needs it again
  // further down.
  const bool text_ok = existing && text_request(request_type, *existing, data);
  // The way in for a profile with `text` but not `edit`. For a producer, SetInputSettings with
  // {"text": "Goal"} on a known "text_gdiplus_v2" becomes a `text` request. Someone with `edit`
  // keeps the ordinary verdict, so their answers are not cut.
  if (text_ok && !choices_allow(choices, rule->ability) && choices_allow(choices, text)) {
    verdict.ability = text;
    verdict.by_text = true;
  }
  // Uses the verdict's ability, which may have just become `text`, and not the rule's; testing the
  // rule's would undo the step above.
  if (!choices_allow(choices, verdict.ability)) {
    verdict.refusal = Limit::profile;
    // Had the guard known the input, it might have been a text source.
    verdict.kind_unknown =
        (rule->touches & kExistingInput) && !known && choices_allow(choices, text);
    // Leaves before the protections are tried: a request outside the profile stays refused
    // whichever of them are turned off.
    return verdict;
  }

  // The data is read for a kind just where a settings mark asks for it; other requests keep a
  // Judged without a kind.
  Judged source =
      (rule->touches & kJudgedBySettings) ? judged_source(*rule, request_data) : Judged{};
  // Takes the place of the empty result that a request without a kind gets. For a known
  // "image_source", a change to {"file": "/pics/a.png"} passes the capture check, yet is refused
  // when files are protected, because that kind is not file safe.
  if (existing && request_type == "SetInputSettings")
    source = {true, existing, find_member(data, "inputSettings"), false};
  // Guards the file and capture tests below. Without it, requests that have no source, such as
  // GetVersion, would fail them for lack of a kind.
  const bool by_settings = (rule->touches & kJudgedBySettings) != 0;
  // A refresh of a browser source the streamer made loads what it loaded before.
  const bool refresh = text_ok && request_type == "PressInputPropertiesButton";
  // A source that reads a file could show the key's file as well as any other.
  const bool file_free =
      refresh || (by_settings && source.has_kind && names_no_file(source.kind, source.settings));
  // The kind is tested for null before it is dereferenced: has_kind is true for a new source of
  // unknown kind as well.
  const bool no_capture = refresh || (source.has_kind && source.kind &&
                                      capture_free(*source.kind, source.settings, source.creating));
  Refusers r;
  // Three ways to fail: the request needs the key's ability, is marked as touching the key, or
  // sets up a source that may read a file. The files mark alone is not enough, so
  // SetRecordDirectory is left to the protection of files.
  r.key =
      choices.protect_stream_key &&
      (rule->ability == stream_key || (rule->touches & kTouchesKey) || (by_settings && !file_free));
  r.files =
      choices.protect_files && ((rule->touches & kTouchesFiles) || (by_settings && !file_free));
  // Applies to requests judged by settings. Others are ruled by their ability here, such as
  // GetSourceScreenshot by `previews`.
  r.captures = choices.protect_captures && by_settings && !no_capture;
  verdict.refusal = named_protection(*rule, source, r);
  // Tells a refusal that rests on the guard not knowing the input from one that would stand
  // anyway. SetInputSettings on an input just created can be refused this way and pass once its
  // kind is known.
  verdict.kind_unknown =
      verdict.refusal != Limit::none && (rule->touches & kExistingInput) && !known;
  return verdict;
}

namespace {

// Escapes nothing; it is meant for the fixed titles used in the texts below, not for text out of a
// request.
std::string quoted(std::string_view text) {
  std::string out(1, '"');
  out.append(text).push_back('"');
  return out;
}

// Empty for the limits that are not a protection. The callers come here from the three protection
// cases alone, so a new protection needs a title here and a case in both texts.
std::string_view protection_title(Limit refusal) {
  switch (refusal) {
    case Limit::stream_key:
      return "Protect the stream key";
    case Limit::files:
      return "Protect files on this computer";
    case Limit::captures:
      return "Protect what this computer shows and hears";
    default:
      return {};
  }
}

}  // namespace

// Knows just the limit and the profile, so for the profile's refusal it cannot say which ability
// was missing; the overload taking a Verdict adds that.
std::string refusal_comment(Limit refusal, Profile profile) {
  switch (refusal) {
    case Limit::none:
      return {};
    case Limit::profile:
      return "Remote control is limited to the " + std::string(profile_title(profile)) +
             " profile on this computer";
    case Limit::stream_key:
    case Limit::files:
    case Limit::captures:
      return "Blocked on this computer: " + quoted(protection_title(refusal)) + " is on";
    case Limit::unknown:
      return "Blocked on this computer: the agent does not know this request, and protections "
             "are on";
  }
  return {};
}

std::string refusal_comment(const Verdict& verdict, const RemoteChoices& choices) {
  std::string comment = refusal_comment(verdict.refusal, choices.profile);
  // Other profiles are fixed sets, so their name says enough. A custom set can be ticked
  // differently, so the text goes on with the ability that is missing. That is the verdict's
  // ability, `text` when the request was judged by it.
  if (verdict.refusal == Limit::profile && choices.profile == Profile::custom)
    comment += ": " + quoted(ability_title(verdict.ability)) + " is not ticked";
  return comment;
}

// Names the missing ability for each profile, unlike refusal_comment, which does so for custom
// alone. An empty result means the request was not refused.
std::string refusal_reason(const Verdict& verdict, const RemoteChoices& choices) {
  switch (verdict.refusal) {
    case Limit::none:
      return {};
    case Limit::profile:
      if (choices.profile == Profile::custom)
        return quoted(ability_title(verdict.ability)) + " is not ticked in Custom";
      return quoted(ability_title(verdict.ability)) + " is not in " +
             quoted(profile_title(choices.profile));
    case Limit::stream_key:
    case Limit::files:
    case Limit::captures:
      return quoted(protection_title(verdict.refusal)) + " is on";
    case Limit::unknown:
      return "a request the agent does not know, while protections are on";
  }
  return {};
}

namespace {

// Settings cut to the keys known to name no file for their kind; none for a kind not known.
void cut_settings(json& settings, const KindRule* kind) {
  if (!settings.is_object()) return;
  // The kept keys are moved into a new object, as erasing from the old one while walking through
  // it would upset the loop.
  json kept = json::object();
  if (kind && kind->file_safe)
    for (auto& [key, value] : settings.items())
      if (is_safe_key(*kind, key)) kept[key] = std::move(value);
  // With an unknown kind this leaves {} and not null, so whoever reads the answer still finds an
  // object where one is expected.
  settings = std::move(kept);
}

}  // namespace

// Works on the answer in place and returns whether a cut was applied, which can be true even when
// every key was kept. Pass the choices the request was judged by: the user may have changed them
// while OBS was answering.
bool redact_answer(std::string_view request_type, const Verdict& verdict,
                   const RemoteChoices& choices, json& response_data) {
  if (!response_data.is_object()) return false;
  // by_text is tested as well as `edit`, so an answer to a request let through as `text` is cut
  // whatever the choices passed here allow.
  const bool sees_settings = !verdict.by_text && choices_allow(choices, edit);
  if (request_type == "GetSourceFilterList" && !sees_settings) {
    // contains comes first because operator[] on a JSON object that can be changed would add a
    // null "filters" to the answer.
    json* filters = response_data.contains("filters") ? &response_data["filters"] : nullptr;
    if (!filters || !filters->is_array()) return false;
    for (auto& f : *filters) {
      if (!f.is_object() || !f.contains("filterSettings")) continue;
      // The kind is read from the same entry. A "gain_filter" keeps {"db": -3}; a "vst_filter" or
      // a filter without a row is left with {}.
      cut_settings(f["filterSettings"], find_kind(filter_kinds(), find_member(f, "filterKind")));
    }
    return true;
  }
  if (request_type == "GetCurrentSceneTransition" && !sees_settings) {
    if (!response_data.contains("transitionSettings")) return false;
    // There is no table of transition kinds, so a null kind is passed and the settings are emptied
    // as a whole.
    cut_settings(response_data["transitionSettings"], nullptr);
    return true;
  }
  // The kind comes from OBS's answer and not from the guard, so the cut fits the input that was
  // really read. For a text source, "text" and "font" stay and "text_file" goes.
  if (request_type == "GetInputSettings" && !sees_settings) {
    if (!response_data.contains("inputSettings")) return false;
    cut_settings(response_data["inputSettings"],
                 find_kind(input_kinds(), find_member(response_data, "inputKind")));
    return true;
  }
  // Tied to `advanced` and not `edit`, the same ability that GetRecordDirectory needs, so the
  // folder cannot be learnt by stopping a recording. erase gives the number of members removed, so
  // an answer without a path reports no cut.
  if (request_type == "StopRecord" && !choices_allow(choices, advanced))
    return response_data.erase("outputPath") > 0;
  return false;
}

}  // namespace sorvel::remote
