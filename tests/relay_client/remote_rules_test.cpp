/*
 * Checks the table of request rules and the verdicts built on it. judge takes a request type, its
 * data and the user's choices, and names the limit that refuses the request, or none. The tests
 * first hold the table against the protocol's request list and the profiles against fixed sets of
 * abilities, then run rows of cases through judge by way of check. Later ones take raw relay text
 * through the parser, judge and the message for OBS, and go over the lists of input and filter
 * kinds.
 */
#include "relay_client/remote_rules.hpp"

#include "obs_client/messages.hpp"
#include "relay_client/obs_requests.hpp"
#include "relay_client/relay_messages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sorvel::relay {
namespace {

using nlohmann::json;

// The protocol's request list: "- [Config Requests](…)" opens a category, "  - [GetVersion](…)"
// is a request of it.
std::vector<std::pair<std::string, std::string>> published_requests() {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(kObsWebSocketRequestList);
  std::string line, category;
  auto name_in = [](const std::string& l) {
    // Takes what stands between the first square brackets. For "- [Config Requests](…)" open is 2
    // and close is 18, so 18 - 2 - 1 = 15 characters are taken from position 3.
    auto open = l.find('['), close = l.find(']');
    return l.substr(open + 1, close - open - 1);
  };
  while (std::getline(in, line)) {
    if (line.starts_with("- [")) {
      category = name_in(line);
      category.erase(category.size() - std::string(" Requests").size());
    } else if (line.starts_with("  - [")) {
      out.emplace_back(name_in(line), category);
    }
  }
  return out;
}

// Compares table and list both ways, so a listed request without a rule fails, and so does a rule
// for a request the list lacks.
TEST(RemoteRules, EveryPublishedRequestIsInExactlyOneAbilityUnderItsOwnCategory) {
  const auto published = published_requests();
  // A list that is empty or in another format would give no pairs, and the loop over them would
  // then check nothing.
  ASSERT_GT(published.size(), 140u);
  std::map<std::string, int> seen;
  for (const auto& rule : request_rules()) ++seen[std::string(rule.request_type)];
  for (const auto& [type, category] : published) {
    // A type missing from the table is added to the map here with 0, so the check fails and prints
    // its name.
    EXPECT_EQ(seen[type], 1) << type;
    const RequestRule* rule = find_request_rule(type);
    ASSERT_NE(rule, nullptr) << type;
    EXPECT_EQ(rule->category, category) << type;
  }
  // Nothing in the table that the protocol does not list.
  std::set<std::string> listed;
  for (const auto& [type, category] : published) listed.insert(type);
  for (const auto& rule : request_rules())
    EXPECT_TRUE(listed.count(std::string(rule.request_type))) << rule.request_type;
  // With each listed type found once and no strangers in the table, equal sizes also show that the
  // list names no request twice.
  EXPECT_EQ(request_rules().size(), published.size());
}

TEST(RemoteRules, ProfilesAreSetsOfAbilities) {
  const std::set<Ability> producer = {Ability::state,  Ability::scenes,  Ability::sources,
                                      Ability::audio,  Ability::media,   Ability::stream,
                                      Ability::record, Ability::previews};
  const std::set<Ability> view = {Ability::state, Ability::previews};
  // Walks the enum by number, which relies on the abilities running from 0 without gaps. A new
  // ability counted in kAbilityCount is tried too, and must be refused by producer and view until
  // the sets above name it.
  for (std::size_t i = 0; i < kAbilityCount; ++i) {
    const auto a = static_cast<Ability>(i);
    EXPECT_TRUE(profile_allows(Profile::full, a)) << ability_name(a);
    EXPECT_EQ(profile_allows(Profile::producer, a), producer.count(a) == 1) << ability_name(a);
    EXPECT_EQ(profile_allows(Profile::view, a), view.count(a) == 1) << ability_name(a);
  }
  EXPECT_EQ(ability_name(Ability::stream_key), "streamKey");
}

RemoteChoices with(Profile p, bool key = false, bool files = false, bool captures = false) {
  return {.profile = p,
          .protect_stream_key = key,
          .protect_files = files,
          .protect_captures = captures};
}
const RemoteChoices kFull = with(Profile::full);
const RemoteChoices kProducer = with(Profile::producer);
const RemoteChoices kView = with(Profile::view);
// Each protection is tried alone with the full profile, so a refusal under kKey, kFiles or
// kCaptures comes from that protection and not from the profile.
const RemoteChoices kKey = with(Profile::full, true);
const RemoteChoices kFiles = with(Profile::full, false, true);
const RemoteChoices kCaptures = with(Profile::full, false, false, true);

// One call of judge and its verdict. Since null stands for no data, a row cannot pass a JSON null
// as the data itself; null settings inside an object can still be given.
struct Case {
  const char* type;
  json data;  // null: no data
  RemoteChoices choices;
  Limit expected;
  const char* why = "";
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const json* data = c.data.is_null() ? nullptr : &c.data;
    EXPECT_EQ(judge(c.type, data, c.choices).refusal, c.expected)
        << c.type << " " << c.data << " " << c.why;
  }
}

// Takes any JSON as settings, not just an object, so that rows can also try a string or null
// there.
json input(std::string_view kind, json settings) {
  return {{"inputKind", kind},
          {"inputName", "n"},
          {"inputSettings", std::move(settings)},
          {"sceneName", "Scene"}};
}
json filter(std::string_view kind, json settings) {
  return {{"filterKind", kind},
          {"filterName", "f"},
          {"filterSettings", std::move(settings)},
          {"sourceName", "s"}};
}

// Two things decide here: the ability a request type falls under and whether the profile has it.
// Types are compared letter for letter, so getversion is not GetVersion: it counts as unknown,
// which full lets through and producer refuses. Many rows carry no data because the type alone
// settles them.
TEST(RemoteRules, TheProfilesLetThroughTheirAbilitiesOnly) {
  check({
      // Full control: everything, the unknown too (what obs-websocket does not know, it refuses).
      {"SetRecordDirectory", {{"recordDirectory", "/x"}}, kFull, Limit::none},
      {"GetCanvasList", nullptr, kFull, Limit::none},
      {"getversion", nullptr, kFull, Limit::none},
      // Producer: runs the show.
      {"SetCurrentProgramScene", {{"sceneName", "A"}}, kProducer, Limit::none},
      {"SetSceneItemEnabled", nullptr, kProducer, Limit::none},
      {"SetSourceFilterEnabled", nullptr, kProducer, Limit::none},
      {"SetInputVolume", nullptr, kProducer, Limit::none},
      {"TriggerMediaInputAction", nullptr, kProducer, Limit::none},
      {"StartStream", nullptr, kProducer, Limit::none},
      {"SaveReplayBuffer", nullptr, kProducer, Limit::none},
      {"GetSourceScreenshot",
       {{"sourceName", "s"}, {"imageFormat", "png"}},
       kProducer,
       Limit::none},
      // … and changes nothing of the setup.
      {"CreateInput", input("color_source_v3", json::object()), kProducer, Limit::profile},
      {"SetInputSettings", nullptr, kProducer, Limit::profile},
      {"GetInputSettings", nullptr, kProducer, Limit::profile, "settings can hold paths"},
      {"GetStreamServiceSettings", nullptr, kProducer, Limit::profile},
      {"SetProfileParameter", nullptr, kProducer, Limit::profile},
      {"SaveSourceScreenshot", nullptr, kProducer, Limit::profile},
      {"StartOutput", nullptr, kProducer, Limit::profile},
      {"TriggerHotkeyByName", nullptr, kProducer, Limit::profile},
      {"CallVendorRequest", nullptr, kProducer, Limit::profile},
      {"GetCanvasList", nullptr, kProducer, Limit::profile, "unknown: advanced"},
      {"getversion", nullptr, kProducer, Limit::profile, "another spelling is another type"},
      // View only: looks.
      {"GetVersion", nullptr, kView, Limit::none},
      {"GetSceneItemList", nullptr, kView, Limit::none},
      {"GetSourceScreenshot", nullptr, kView, Limit::none},
      {"SetCurrentProgramScene", nullptr, kView, Limit::profile},
      {"StartStream", nullptr, kView, Limit::profile},
      {"ToggleInputMute", nullptr, kView, Limit::profile},
      {"GetRecordDirectory", nullptr, kView, Limit::profile, "a local path"},
      {"GetLastReplayBufferReplay", nullptr, kView, Limit::profile, "a local path"},
      {"GetSourceFilterList", nullptr, kView, Limit::profile, "filter settings"},
  });
}

// Detours to the key are refused too: an output's settings, the profile's parameters, a vendor
// request, or a source that can read a file. Where the request does not tell enough to judge, it
// is refused as well: SetInputSettings names the input and not its kind.
TEST(RemoteRules, TheStreamKeyIsKeptWhateverTheWay) {
  // In the text_ft2_source_v2 rows the kind is the same and the keys decide: from_file with
  // text_file is refused, text alone passes. GetStreamServiceSettings passes under kFiles, so the
  // two protections work apart from each other.
  check({
      {"GetStreamServiceSettings", nullptr, kKey, Limit::stream_key},
      {"SetStreamServiceSettings", {{"streamServiceType", "rtmp_custom"}}, kKey, Limit::stream_key},
      {"GetOutputSettings", {{"outputName", "adv_stream"}}, kKey, Limit::stream_key},
      {"GetProfileParameter", nullptr, kKey, Limit::stream_key},
      {"CallVendorRequest", nullptr, kKey, Limit::stream_key},
      // A text source reading the key's file, in either text source's spelling.
      {"CreateInput",
       input("text_ft2_source_v2", {{"from_file", true}, {"text_file", "service.json"}}), kKey,
       Limit::stream_key},
      {"CreateInput", input("text_gdiplus_v2", {{"read_from_file", true}, {"file", "a"}}), kKey,
       Limit::stream_key},
      {"CreateInput", input("browser_source", {{"url", "https://example.com"}}), kKey,
       Limit::stream_key, "a browser can read local files"},
      {"SetInputSettings",
       {{"inputName", "t"}, {"inputSettings", {{"text", "x"}}}},
       kKey,
       Limit::stream_key,
       "the kind is not named"},
      {"GetCanvasList", nullptr, kKey, Limit::stream_key, "unknown while limited"},
      // What cannot reach the key passes.
      {"CreateInput", input("text_ft2_source_v2", {{"text", "Live!"}}), kKey, Limit::none},
      {"GetStreamServiceSettings", nullptr, kFiles, Limit::none},
      {"StartStream", nullptr, kKey, Limit::none},
      {"SetRecordDirectory", nullptr, kKey, Limit::none},
  });
}

// The rows describe a rule that goes by kinds and keys, not by what a value looks like. A
// CreateInput or CreateSourceFilter passes when its kind is known to read no files and its
// settings hold just keys allowed for that kind. So no spelling of a path has to be recognised.
TEST(RemoteRules, FilesAreKeptWhateverTheSpellingOfThePath) {
  // Two rows to compare: text_gdiplus_v3 with text set to /etc/passwd passes because text is an
  // allowed key, while color_filter_v2 with image_path set to x.png is refused for its key,
  // although opacity passes for the same kind. Null settings are no reason to refuse a known kind;
  // a missing kind is.
  check({
      // Sources that read files, whatever the path looks like.
      {"CreateInput", input("image_source", {{"file", "relative/pic.png"}}), kFiles, Limit::files},
      {"CreateInput", input("image_source", {{"file", " /home/u/pic.png"}}), kFiles, Limit::files,
       "leading space"},
      {"CreateInput", input("image_source", {{"file", "/home/u/p\u0001ic.png"}}), kFiles,
       Limit::files, "inner control character"},
      {"CreateInput", input("ffmpeg_source", {{"local_file", "C:clip.mp4"}}), kFiles, Limit::files,
       "drive-relative"},
      {"CreateInput", input("ffmpeg_source", {{"local_file", "\\Users\\u\\clip.mp4"}}), kFiles,
       Limit::files, "root-relative"},
      {"CreateInput", input("ffmpeg_source", {{"is_local_file", false}, {"input", "file:a"}}),
       kFiles, Limit::files, "a media URL"},
      {"CreateInput", input("vlc_source", {{"playlist", {{{"value", "~/a.mkv"}}}}}), kFiles,
       Limit::files},
      {"CreateInput", input("slideshow", {{"files", {{{"value", "C:/p"}}}}}), kFiles, Limit::files},
      {"CreateInput", input("image_source", json::object()), kFiles, Limit::files,
       "a kind that reads files, even with no settings yet"},
      {"CreateInput", input("browser_source", {{"url", "obsmedia://x"}}), kFiles, Limit::files,
       "a media-library prefix"},
      {"CreateInput", input("text_ft2_source_v2", {{"text", "x"}, {"from_file", true}}), kFiles,
       Limit::files, "text from a file"},
      {"CreateInput", input("text_ft2_source_v2", {{"te\u0001xt", "x"}}), kFiles, Limit::files,
       "an unknown key"},
      {"CreateInput", input("text_ft2_source_v2", "text"), kFiles, Limit::files,
       "settings that are not an object"},
      {"CreateInput", input(" color_source_v3", json::object()), kFiles, Limit::files,
       "a kind with a leading space is unknown"},
      {"CreateInput", input("Color_Source_V3", json::object()), kFiles, Limit::files},
      {"CreateInput", {{"inputName", "n"}, {"sceneName", "s"}}, kFiles, Limit::files, "no kind"},
      {"CreateInput", nullptr, kFiles, Limit::files},
      // Filters with image paths; filters of kinds not known.
      {"CreateSourceFilter", filter("mask_filter_v2", {{"image_path", "x.png"}}), kFiles,
       Limit::files},
      {"CreateSourceFilter", filter("clut_filter", {{"image_path", "lut.cube"}}), kFiles,
       Limit::files},
      {"CreateSourceFilter", filter("color_filter_v2", {{"image_path", "x.png"}}), kFiles,
       Limit::files, "a key the kind does not have"},
      {"CreateSourceFilter", filter("shader_filter", json::object()), kFiles, Limit::files},
      // Settings of a source whose kind the request does not name.
      {"SetInputSettings",
       {{"inputName", "Color"}, {"inputSettings", {{"color", 1}}}},
       kFiles,
       Limit::files},
      {"SetSourceFilterSettings", nullptr, kFiles, Limit::files},
      {"SetCurrentSceneTransitionSettings",
       {{"transitionSettings", {{"path", "a.webm"}}}},
       kFiles,
       Limit::files},
      {"PressInputPropertiesButton", nullptr, kFiles, Limit::files},
      // Outputs, the record folder, screenshots to files, hotkeys, vendors, profiles.
      {"SetOutputSettings",
       {{"outputName", "o"}, {"outputSettings", {{"path", "/x"}}}},
       kFiles,
       Limit::files},
      {"StartOutput", nullptr, kFiles, Limit::files},
      {"StopOutput", nullptr, kFiles, Limit::files},
      {"ToggleOutput", nullptr, kFiles, Limit::files},
      {"SetRecordDirectory", {{"recordDirectory", "rel"}}, kFiles, Limit::files},
      {"SetProfileParameter", nullptr, kFiles, Limit::files},
      {"SaveSourceScreenshot",
       {{"sourceName", "s"}, {"imageFilePath", "shot.png"}},
       kFiles,
       Limit::files},
      {"TriggerHotkeyByName", nullptr, kFiles, Limit::files},
      {"TriggerHotkeyByKeySequence", nullptr, kFiles, Limit::files},
      {"CallVendorRequest", nullptr, kFiles, Limit::files},
      {"BroadcastCustomEvent",
       {{"eventData", {{"run", "/bin/sh"}}}},
       kFiles,
       Limit::files,
       "scripts and plugins act on custom events"},
      {"RemoveProfile", nullptr, kFiles, Limit::files},
      {"CreateSceneCollection", nullptr, kFiles, Limit::files},
      {"SetPersistentData", nullptr, kFiles, Limit::files},
      {"GetCanvasList", nullptr, kFiles, Limit::files, "unknown while limited"},
      // What names no file passes.
      {"CreateInput", input("color_source_v3", {{"color", 4278190335}, {"width", 64}}), kFiles,
       Limit::none},
      {"CreateInput", input("text_gdiplus_v3", {{"text", "/etc/passwd"}, {"font", {{"size", 9}}}}),
       kFiles, Limit::none, "text is text, whatever it says"},
      {"CreateInput", input("text_ft2_source_v2", nullptr), kFiles, Limit::none},
      {"CreateSourceFilter", filter("color_filter_v2", {{"opacity", 0.5}}), kFiles, Limit::none},
      {"CreateSourceFilter", filter("crop_filter", {{"left", 10}}), kFiles, Limit::none},
      {"GetSourceScreenshot",
       {{"sourceName", "s"}, {"imageFilePath", "/tmp/x.png"}},
       kFiles,
       Limit::none,
       "answered as data; OBS reads no path here"},
      {"StartRecord", nullptr, kFiles, Limit::none, "into the folder the user chose"},
      {"CreateScene", {{"sceneName", "/etc"}}, kFiles, Limit::none},
      {"SetCurrentProgramScene", nullptr, kFiles, Limit::none},
  });
}

// A kind from a plugin is refused because it is not on the list, not because of its name. The last
// two rows show which limit is reported: with files alone protected, monitor_capture is refused as
// files, and producer with all three protections on gets the profile as the reason.
TEST(RemoteRules, CapturesAreKeptAndOnlyKnownKindsPass) {
  check({
      {"CreateInput", input("monitor_capture", {{"monitor", 0}}), kCaptures, Limit::captures},
      {"CreateInput", input("xshm_input_v2", json::object()), kCaptures, Limit::captures},
      {"CreateInput", input("pipewire-screen-capture-source", json::object()), kCaptures,
       Limit::captures},
      {"CreateInput", input("window_capture", json::object()), kCaptures, Limit::captures},
      {"CreateInput", input("game_capture", json::object()), kCaptures, Limit::captures},
      {"CreateInput", input("dshow_input", json::object()), kCaptures, Limit::captures},
      {"CreateInput", input("v4l2_input", {{"device_id", "/dev/video0"}}), kCaptures,
       Limit::captures},
      {"CreateInput", input("pulse_input_capture", json::object()), kCaptures, Limit::captures},
      {"CreateInput", input("wasapi_output_capture", json::object()), kCaptures, Limit::captures},
      {"CreateInput", input("some_plugin_capture", json::object()), kCaptures, Limit::captures,
       "an unknown kind"},
      {"SetInputSettings",
       {{"inputName", "Display"}, {"inputSettings", json::object()}},
       kCaptures,
       Limit::captures,
       "it may be a capture"},
      {"CreateInput", input("image_source", {{"file", "/a.png"}}), kCaptures, Limit::none},
      {"CreateSourceFilter", filter("mask_filter_v2", json::object()), kCaptures, Limit::none},
      // With files protected too, a capture is refused either way (its devices are files).
      {"CreateInput", input("monitor_capture", json::object()), with(Profile::full, false, true),
       Limit::files},
      // The profile is looked at first.
      {"CreateInput", input("monitor_capture", json::object()),
       with(Profile::producer, true, true, true), Limit::profile},
  });
}

// The guard judges the value the OBS link writes: a request spelled with escapes or with a key
// twice is judged as OBS reads it, because it is parsed once and written anew from that value.
TEST(RemoteRules, EscapesAndDuplicateKeysCannotTalkTheGuardRound) {
  struct Spelled {
    const char* text;
    RemoteChoices choices;
    Limit expected;
  };
  const Spelled cases[] = {
      {R"({"requestType":"Get\u0053treamServiceSettings","correlationId":"1"})", kKey,
       Limit::stream_key},
      {R"({"requestType":"GetVersion","requestType":"GetStreamServiceSettings"})", kKey,
       Limit::stream_key},
      {R"({"requestType":"GetStreamServiceSettings","requestType":"GetVersion"})", kKey,
       Limit::none},
      {R"({"requestType":"CreateInput","requestData":{"inputKind":"color_source_v3",)"
       R"("inputKind":"image_source","inputSettings":{"file":"/x.png"}}})",
       kFiles, Limit::files},
      {R"({"requestType":"CreateInput","requestData":{"inputKind":"col\u006fr_source_v3",)"
       R"("inputSettings":{"color":1,"color":2}}})",
       kFiles, Limit::none},
      {R"({"requestType":"CreateInput","requestData":{"inputKind":"text_ft2_source_v2",)"
       R"("inputSettings":{"text":"a","fr\u006fm_file":true,"text_file":"/k"}}})",
       kFiles, Limit::files},
      {R"({"requestType":"CreateInput","requestData":{"inputKind":"text_ft2_source_v2",)"
       R"("inputSettings":{"text":"a"},"inputSettings":{"text_file":"/k"}}})",
       kFiles, Limit::files},
      {R"({"requestType":"CreateSourceFilter","requestData":{"filterKind":"color_filter_v2",)"
       R"("filterKind":"mask_filter_v2","filterSettings":{}}})",
       kFiles, Limit::files},
  };
  for (const auto& c : cases) {
    auto message = read_relay_message(c.text);
    auto* request = std::get_if<RelayRequest>(&message);
    ASSERT_NE(request, nullptr) << c.text;
    // Points into message, which has to live as long as data is used. A request without data gives
    // a null pointer, which judge takes as no data.
    const json* data = request->request_data ? &*request->request_data : nullptr;
    EXPECT_EQ(judge(request->request_type, data, c.choices).refusal, c.expected) << c.text;

    // What OBS receives holds each key once, with the value the guard judged.
    const json sent =
        json::parse(obs::request_message(request->request_type, "id", request->request_data));
    EXPECT_EQ(sent["d"]["requestType"], request->request_type) << c.text;
    if (data) {
      EXPECT_EQ(sent["d"]["requestData"], *data) << c.text;
    }
  }
}

// The texts are compared whole, since they go out word for word as the comment of a refusal. The
// profile is named when it is the limit; a protection's text names the switch that is on.
TEST(RemoteRules, RefusalsSayWhy) {
  EXPECT_EQ(refusal_comment(Limit::profile, Profile::producer),
            "Remote control is limited to the Producer profile on this computer");
  EXPECT_EQ(refusal_comment(Limit::profile, Profile::view),
            "Remote control is limited to the View only profile on this computer");
  EXPECT_EQ(refusal_comment(Limit::files, Profile::full),
            "Blocked on this computer: \"Protect files on this computer\" is on");
  EXPECT_EQ(refusal_comment(Limit::captures, Profile::full),
            "Blocked on this computer: \"Protect what this computer shows and hears\" is on");
  // A refusal names the ability it refused.
  EXPECT_EQ(judge("CreateScene", nullptr, kProducer).ability, Ability::edit);
  // An unknown type has no rule of its own and falls under advanced, which view lacks.
  EXPECT_EQ(judge("Nope", nullptr, kView).ability, Ability::advanced);
}

TEST(RemoteRules, EveryKindIsListedOnceAndOnlyFileFreeKindsHaveKeys) {
  for (auto kinds : {input_kinds(), filter_kinds()}) {
    // Made anew for each list, so one name may stand among both the inputs and the filters.
    std::set<std::string_view> names;
    for (const auto& k : kinds) {
      EXPECT_TRUE(names.insert(k.kind).second) << k.kind;
      // A kind that may read files is refused even with empty settings, so allowed keys on it
      // would have no effect and would mislead.
      if (!k.file_safe) {
        EXPECT_TRUE(k.safe_keys.empty()) << k.kind;
      }
      // A capture kind is never marked file-safe. That fits monitor_capture being refused with
      // Limit::files when files alone are protected.
      if (k.capture) {
        EXPECT_FALSE(k.file_safe) << k.kind;
      }
      // Keys are plain names: a slash, backslash, colon, dot or space in one would hint that a
      // path or a nested name got into the list.
      for (auto key : k.safe_keys)
        EXPECT_EQ(key.find_first_of("/\\:. "), std::string_view::npos) << k.kind << " " << key;
    }
  }
}

}  // namespace
}  // namespace sorvel::relay
