/*
 * Checks the rules that decide what a remote controller may ask of OBS, what a refusal says and
 * what an answer may show. A request type, its data if it has some, and the computer's
 * RemoteChoices go into judge(), and the Verdict that comes back is compared with the expected
 * limit. A verdict is also what refusal_comment(), refusal_reason() and redact_answer() work from.
 * The request and kind tables are tested directly, against the protocol's own request list and
 * against invariants of their own. The tests share constants and small builders but no changing
 * state, so their order does not matter.
 */
#include "remote/rules.hpp"

#include "obs_client/messages.hpp"
#include "relay_client/relay_messages.hpp"
#include "remote/obs_requests.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sorvel::remote {
namespace {

using nlohmann::json;

// The protocol's request list: "- [Config Requests](…)" opens a category, "  - [GetVersion](…)"
// is a request of it.
std::vector<std::pair<std::string, std::string>> published_requests() {
  // Pairs are (request, category) in the order of the list. Duplicates are kept, so that the size
  // comparison in the test below can notice them.
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(kObsWebSocketRequestList);
  std::string line, category;
  // Takes the text between the first '[' and the first ']'. In "- [Config Requests](…)" they stand
  // at 2 and 18, so substr(3, 15) gives "Config Requests". Callers must have matched a prefix that
  // contains '[' first, because a failed find is not handled here.
  auto name_in = [](const std::string& l) {
    auto open = l.find('['), close = l.find(']');
    return l.substr(open + 1, close - open - 1);
  };
  while (std::getline(in, line)) {
    // Indentation alone tells the two kinds of line apart: a category starts with the dash, a
    // request with two spaces before it, so neither prefix matches the other's lines. Lines with
    // neither prefix are skipped.
    if (line.starts_with("- [")) {
      category = name_in(line);
      // Drops the nine characters of " Requests", so that "Config Requests" (15 long) is erased
      // from position 6 and leaves "Config", the form the rules use. The cut goes by length and
      // does not look at the text, so a heading must end in that word; with one shorter than nine
      // characters the unsigned subtraction would wrap and erase would throw.
      category.erase(category.size() - std::string(" Requests").size());
    } else if (line.starts_with("  - [")) {
      // The request takes the last category seen, so a request must stand below its heading in the
      // list.
      out.emplace_back(name_in(line), category);
    }
  }
  return out;
}

// Compares the table with the protocol's list in both directions, so that a request added to one
// and not the other fails here, as does one filed under the wrong category.
TEST(RemoteRules, EveryPublishedRequestIsInExactlyOneAbilityUnderItsOwnCategory) {
  const auto published = published_requests();
  // Guards the loops below: if the list's format changed and nothing were parsed, they would run
  // over nothing and pass. ASSERT stops the test at once instead.
  ASSERT_GT(published.size(), 140u);
  std::map<std::string, int> seen;
  // Counts the rules for a type rather than noting its presence, so that a request placed in two
  // abilities shows up as 2.
  for (const auto& rule : request_rules()) ++seen[std::string(rule.request_type)];
  for (const auto& [type, category] : published) {
    // Indexing the map with a type that has no rule inserts a zero, so a missing request is
    // reported as 0 against 1 and needs no separate lookup.
    EXPECT_EQ(seen[type], 1) << type;
    // Goes through the lookup as well as the raw table, so that a rule which is in the table but
    // cannot be found by name also fails. The ASSERT on the pointer has to come before the
    // category is read through it.
    const RequestRule* rule = find_request_rule(type);
    ASSERT_NE(rule, nullptr) << type;
    EXPECT_EQ(rule->category, category) << type;
  }
  // Nothing in the table that the protocol does not list.
  std::set<std::string> listed;
  // The set holds a name once even if the list repeats it; such a repeat is left for the size
  // comparison at the end.
  for (const auto& [type, category] : published) listed.insert(type);
  for (const auto& rule : request_rules())
    EXPECT_TRUE(listed.count(std::string(rule.request_type))) << rule.request_type;
  // The checks above show that the rules and the distinct published names match one to one. Equal
  // sizes therefore add that the published list repeats no request.
  EXPECT_EQ(request_rules().size(), published.size());
}

// Goes through the abilities one by one and asks what each profile grants, then checks that the
// names and titles of abilities can serve as identifiers.
TEST(RemoteRules, ProfilesAreSetsOfAbilities) {
  // Written out by hand instead of being taken from the code under test, so that a change to what
  // a profile grants has to be made here too. An ability in neither this set nor the next is
  // expected to be refused by both profiles.
  const std::set<Ability> producer = {Ability::state,  Ability::scenes, Ability::sources,
                                      Ability::audio,  Ability::media,  Ability::text,
                                      Ability::stream, Ability::record, Ability::previews};
  const std::set<Ability> view = {Ability::state, Ability::previews};
  // A custom profile carries its own set, one bit for each ability, joined with bitwise or. The
  // three bits set here should make choices_allow() true for three abilities and false for the
  // rest.
  const RemoteChoices scenes_and_audio = {.profile = Profile::custom,
                                          .abilities = ability_bit(Ability::state) |
                                                       ability_bit(Ability::scenes) |
                                                       ability_bit(Ability::audio)};
  std::set<std::string_view> names, titles;
  // Casting the index to Ability relies on the enumerators running from 0 to kAbilityCount - 1
  // without gaps. A new ability is covered by this loop once the count includes it.
  for (std::size_t i = 0; i < kAbilityCount; ++i) {
    const auto a = static_cast<Ability>(i);
    EXPECT_TRUE(profile_allows(Profile::full, a)) << ability_name(a);
    EXPECT_EQ(profile_allows(Profile::producer, a), producer.count(a) == 1) << ability_name(a);
    EXPECT_EQ(profile_allows(Profile::view, a), view.count(a) == 1) << ability_name(a);
    // profile_allows() sees the profile alone and so cannot know what was ticked; for custom it
    // answers no for each ability. Code that has the choices at hand must ask choices_allow(), as
    // the next check does.
    EXPECT_FALSE(profile_allows(Profile::custom, a)) << "the set is in the choices";
    EXPECT_EQ(choices_allow(scenes_and_audio, a),
              a == Ability::state || a == Ability::scenes || a == Ability::audio)
        << ability_name(a);
    // The name must lead back to the same ability. Two abilities sharing a name would break this
    // for one of them, and the insert below, whose second is false for a repeat, reports the clash
    // directly.
    EXPECT_EQ(ability_from_name(ability_name(a)), a);
    EXPECT_TRUE(names.insert(ability_name(a)).second);
    EXPECT_TRUE(titles.insert(ability_title(a)).second);
  }
  EXPECT_EQ(ability_name(Ability::stream_key), "streamKey");
  // Names are matched with their exact case: "streamKey" is the ability's name, and "StreamKey"
  // finds nothing and gives a result that tests as false.
  EXPECT_FALSE(ability_from_name("StreamKey"));
}

// The flags are positional, in the order stream key, files, captures, so with(p, false, true)
// protects files and nothing else. The ability bits keep their default, which is why the custom
// profiles in the tests below are built without this helper.
RemoteChoices with(Profile p, bool key = false, bool files = false, bool captures = false) {
  return {.profile = p,
          .protect_stream_key = key,
          .protect_files = files,
          .protect_captures = captures};
}
// Full control with no protection on is the baseline: rows that use it expect nothing to be
// refused, not even a request the rules do not know.
const RemoteChoices kFull = with(Profile::full);
const RemoteChoices kProducer = with(Profile::producer);
const RemoteChoices kView = with(Profile::view);
// This and the next two turn on one protection each over the full profile. The profile then
// refuses nothing, so a refusal in a row that uses them comes from that protection, or from the
// request being unknown while one is on.
const RemoteChoices kKey = with(Profile::full, true);
const RemoteChoices kFiles = with(Profile::full, false, true);
const RemoteChoices kCaptures = with(Profile::full, false, false, true);

// One row of a table for check(): what is asked, under which choices, and the limit expected to
// refuse it, with Limit::none meaning that it passes.
struct Case {
  const char* type;
  json data;  // null: no data
  RemoteChoices choices;
  Limit expected;
  // Printed when the row fails and not used otherwise. It can be left out of a row because it has
  // a default.
  const char* why = "";
};

// Judges without an InputKinds, so a request that names an input but not its kind is judged with
// the kind unknown. Rows that depend on the kind of an existing input belong in the test that has
// a Known.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A null in the row means that the request came without data, which judge() is told by a null
    // pointer. A null deeper down, such as null settings inside an object, is passed on as it is.
    const json* data = c.data.is_null() ? nullptr : &c.data;
    // EXPECT rather than ASSERT, so that one wrong row does not hide those after it. The type,
    // data and reason are printed because the line number is the same for every row.
    EXPECT_EQ(judge(c.type, data, c.choices).refusal, c.expected)
        << c.type << " " << c.data << " " << c.why;
  }
}

// Builds the data of a CreateInput request. The settings are put in untouched, so a row may pass
// null, a string or an object with odd keys to see how malformed settings are judged.
json input(std::string_view kind, json settings) {
  return {{"inputKind", kind},
          {"inputName", "n"},
          {"inputSettings", std::move(settings)},
          {"sceneName", "Scene"}};
}
// The same for CreateSourceFilter, whose data names the kind and the settings under filterKind and
// filterSettings.
json filter(std::string_view kind, json settings) {
  return {{"filterKind", kind},
          {"filterName", "f"},
          {"filterSettings", std::move(settings)},
          {"sourceName", "s"}};
}

// The protections are off in these rows, so a refusal here is the profile's. Request types are
// matched letter for letter: "getversion" passes for full control, but for a producer it is an
// unlisted type, which falls under the advanced ability and is refused. GetInputSettings is
// refused to a producer because check() cannot tell the input's kind; with a known text source the
// same request passes in a later test.
TEST(RemoteRules, TheProfilesLetThroughTheirAbilitiesOnly) {
  check({
      // Full control: everything, the unknown too (what obs-websocket does not know, it refuses).
      {"SetRecordDirectory", {{"recordDirectory", "/x"}}, kFull, Limit::none},
      {"GetFutureThing", nullptr, kFull, Limit::none},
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
      {"GetInputDefaultSettings",
       {{"inputKind", "image_source"}},
       kProducer,
       Limit::profile,
       "a plugin may default to a path"},
      {"GetSourceFilterDefaultSettings", nullptr, kView, Limit::profile},
      {"GetStreamServiceSettings", nullptr, kProducer, Limit::profile},
      {"SetProfileParameter", nullptr, kProducer, Limit::profile},
      {"SaveSourceScreenshot", nullptr, kProducer, Limit::profile},
      {"StartOutput", nullptr, kProducer, Limit::profile},
      {"TriggerHotkeyByName", nullptr, kProducer, Limit::profile},
      {"CallVendorRequest", nullptr, kProducer, Limit::profile},
      {"GetFutureThing", nullptr, kProducer, Limit::profile, "unknown: advanced"},
      {"GetCanvasList", nullptr, kView, Limit::none, "obs-websocket 5.7: state"},
      {"GetSourcePrivateSettings", nullptr, kProducer, Limit::profile, "named, advanced"},
      {"SetSceneItemPrivateSettings", nullptr, kProducer, Limit::profile},
      {"GetCurrentSceneTransition", nullptr, kProducer, Limit::none, "settings cut"},
      {"GetSourceFilterList", nullptr, kProducer, Limit::none, "settings cut"},
      {"GetLastReplayBufferReplay", nullptr, kProducer, Limit::profile,
       "a path, as the record folder"},
      {"GetRecordDirectory", nullptr, kProducer, Limit::profile},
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

// The protection covers more than the requests that carry the key: it also refuses what could show
// a file's content on screen, such as a text source reading from a file or a browser source. The
// profile is full in each row, so the limit shows the protection at work. A request that is not in
// the table gets Limit::unknown instead, because nothing tells which protection it would concern.
// The rows that pass show that protecting the key does not also protect files, and the reverse.
TEST(RemoteRules, TheStreamKeyIsKeptWhateverTheWay) {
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
      {"GetFutureThing", nullptr, kKey, Limit::unknown, "unknown while limited"},
      {"GetSourcePrivateSettings", nullptr, kKey, Limit::stream_key},
      // What cannot reach the key passes.
      {"CreateInput", input("text_ft2_source_v2", {{"text", "Live!"}}), kKey, Limit::none},
      {"GetStreamServiceSettings", nullptr, kFiles, Limit::none},
      {"StartStream", nullptr, kKey, Limit::none},
      {"SetRecordDirectory", nullptr, kKey, Limit::none},
  });
}

// The decision rests on the kind and on the setting keys known for it, not on whether a value
// looks like a path. So an image source is refused even with empty settings, while a text source
// whose text is "/etc/passwd" passes, since that is shown as words. Kinds and keys must match
// exactly: a leading space, other capitals or a control character makes them unknown, and unknown
// is refused. Null settings count as none, but settings that are a string are refused.
TEST(RemoteRules, FilesAreKeptWhateverTheSpellingOfThePath) {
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
      {"GetFutureThing", nullptr, kFiles, Limit::unknown, "unknown while limited"},
      {"SetSourcePrivateSettings", nullptr, kFiles, Limit::files},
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

// An input kind that is not known is refused here, because it might capture. A known kind that
// reads files may pass: an image source with "/a.png" does. The last rows fix which limit is
// reported when several apply. With the three protections on, a screen capture reports captures
// and an image source reports files; under the producer profile the same capture reports the
// profile, which is checked before them.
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
      {"CreateSourceFilter", filter("mask_filter_v2", json::object()), kCaptures, Limit::captures,
       "a filter that reads a path is not known not to capture"},
      {"CreateSourceFilter", filter("vst_filter", {{"plugin_path", "/x.so"}}), kCaptures,
       Limit::captures, "a plugin can do anything"},
      {"CreateSourceFilter", filter("color_filter_v2", {{"opacity", 1}}), kCaptures, Limit::none},
      // With files protected too, a capture is refused either way (its devices are files).
      {"CreateInput", input("monitor_capture", json::object()), with(Profile::full, false, true),
       Limit::files},
      // With all three on, the protection whose concern it is says no.
      {"CreateInput", input("monitor_capture", json::object()),
       with(Profile::full, true, true, true), Limit::captures},
      {"CreateInput", input("image_source", {{"file", "/a.png"}}),
       with(Profile::full, true, true, true), Limit::files},
      {"GetStreamServiceSettings", nullptr, with(Profile::full, true, true, true),
       Limit::stream_key},
      // The profile is looked at first.
      {"CreateInput", input("monitor_capture", json::object()),
       with(Profile::producer, true, true, true), Limit::profile},
  });
}

// The guard judges the value the OBS link writes: a request spelled with escapes or with a key
// twice is judged as OBS reads it, because it is parsed once and written anew from that value.
TEST(RemoteRules, EscapesAndDuplicateKeysCannotTalkTheGuardRound) {
  // Holds the request as raw text instead of parsed JSON, because escapes and repeated keys are
  // gone once a json value has been built.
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
    // Uses the reader for relay messages instead of calling json::parse here, so that the judged
    // value is the one that reader produces.
    auto message = relay::read_relay_message(c.text);
    // The pointer looks into message, and data below looks into the request, so message has to
    // live until the end of the loop body. get_if gives null if the text was read as another kind
    // of message, and the ASSERT then ends the test.
    auto* request = std::get_if<relay::RelayRequest>(&message);
    ASSERT_NE(request, nullptr) << c.text;
    // A request without requestData is judged with a null pointer, the same convention as in
    // check().
    const json* data = request->request_data ? &*request->request_data : nullptr;
    EXPECT_EQ(judge(request->request_type, data, c.choices).refusal, c.expected) << c.text;

    // What OBS receives holds each key once, with the value the guard judged.
    const json sent =
        json::parse(obs::request_message(request->request_type, "id", request->request_data));
    // The judged value and the written one must be equal. If they differed, a request could be
    // allowed for one meaning and carried out with another.
    EXPECT_EQ(sent["d"]["requestType"], request->request_type) << c.text;
    // With no data there is nothing to compare, so rows that hold just a request type stop at the
    // check above.
    if (data) {
      EXPECT_EQ(sent["d"]["requestData"], *data) << c.text;
    }
  }
}

// Fixes the wording of the overload that takes a limit and a profile. The profile's name appears
// in the text when the profile refused; when a protection refused, the text names the protection.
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
  // A type with no rule is reported under the advanced ability, so a refusal of an unknown request
  // still has an ability to name.
  EXPECT_EQ(judge("Nope", nullptr, kView).ability, Ability::advanced);
}

// Checks the kind tables against the assumptions the judging tests make, so that a badly filled
// row is caught here even if no request in these tests uses that kind.
TEST(RemoteRules, EveryKindIsListedOnceAndOnlyFileFreeKindsHaveKeys) {
  // The set of names is made anew for each table, so a repeated name is an error within a table
  // but not between inputs and filters.
  for (auto kinds : {input_kinds(), filter_kinds()}) {
    std::set<std::string_view> names;
    for (const auto& k : kinds) {
      EXPECT_TRUE(names.insert(k.kind).second) << k.kind;
      // A kind that may read files has no harmless keys to offer. The list must be empty, or its
      // keys would suggest that part of such a source's settings may pass or be shown while files
      // are protected.
      if (!k.file_safe) {
        EXPECT_TRUE(k.safe_keys.empty()) << k.kind;
      }
      // A capture kind must not count as free of files either. This is what makes a monitor
      // capture come out as Limit::files when files are the one thing protected. Together with the
      // check above, it also means that a capture kind lists no keys.
      if (k.capture) {
        EXPECT_FALSE(k.file_safe) << k.kind;
      }
      // Keys are plain setting names. A slash, backslash, colon, dot or space in one would suggest
      // that a value or a path had been entered in the table by mistake.
      for (auto key : k.safe_keys)
        EXPECT_EQ(key.find_first_of("/\\:. "), std::string_view::npos) << k.kind << " " << key;
    }
  }
}

// What a media, VLC, image or slideshow source may be pointed at while only captures are
// protected: local media files and network streams, never a device, whatever the platform the
// settings were written for.
TEST(RemoteRules, CapturesAreAnAllowListOfWhatSettingsMayName) {
  // Settings that are present but null, unlike a missing inputSettings key. They name nothing, so
  // the image source that gets them passes.
  const json none = nullptr;
  check({
      // Screens, cameras and microphones through a media source's device formats.
      {"CreateInput",
       input("ffmpeg_source",
             {{"is_local_file", false}, {"input", ":0"}, {"input_format", "x11grab"}}),
       kCaptures, Limit::captures, "the X screen"},
      {"CreateInput",
       input(
           "ffmpeg_source",
           {{"is_local_file", false}, {"input", "/dev/video0"}, {"input_format", "video4linux2"}}),
       kCaptures, Limit::captures, "a camera"},
      {"CreateInput",
       input("ffmpeg_source",
             {{"is_local_file", false}, {"input", "default"}, {"input_format", "pulse"}}),
       kCaptures, Limit::captures, "a microphone"},
      {"CreateInput",
       input("ffmpeg_source",
             {{"is_local_file", false}, {"input", "hw:0"}, {"input_format", "alsa"}}),
       kCaptures, Limit::captures},
      {"CreateInput",
       input("ffmpeg_source",
             {{"is_local_file", false}, {"input", "desktop"}, {"input_format", "gdigrab"}}),
       kCaptures, Limit::captures, "Windows' screen"},
      {"CreateInput",
       input("ffmpeg_source", {{"is_local_file", false},
                               {"input", "video=Integrated Camera"},
                               {"input_format", "dshow"}}),
       kCaptures, Limit::captures, "a Windows camera"},
      {"CreateInput",
       input("ffmpeg_source",
             {{"is_local_file", false}, {"input", "1:0"}, {"input_format", "avfoundation"}}),
       kCaptures, Limit::captures, "macOS' screen and microphone"},
      {"CreateInput",
       input("ffmpeg_source",
             {{"is_local_file", false}, {"input", "http://x/a.ts"}, {"input_format", "x11grab"}}),
       kCaptures, Limit::captures, "a device format whatever the address"},
      {"CreateInput", input("ffmpeg_source", {{"is_local_file", false}, {"input", "/dev/video0"}}),
       kCaptures, Limit::captures, "FFmpeg guesses a camera from the name"},
      {"CreateInput", input("ffmpeg_source", {{"local_file", "/dev/video0"}}), kCaptures,
       Limit::captures, "a device node is a local file too"},
      {"CreateInput", input("ffmpeg_source", {{"local_file", "pipe:0.mp4"}}), kCaptures,
       Limit::captures, "a protocol before the name"},
      {"CreateInput",
       input("ffmpeg_source", {{"local_file", "/a.mp4"}, {"ffmpeg_options", "f=v4l2"}}), kCaptures,
       Limit::captures, "options can choose a demuxer"},
      {"CreateInput",
       input("ffmpeg_source", {{"local_file", "/a.mp4"}, {"input_format", "x11grab"}}), kCaptures,
       Limit::captures, "a format beside a local file"},
      {"CreateInput", input("ffmpeg_source", {{"is_local_file", "no"}}), kCaptures,
       Limit::captures},
      {"CreateInput", input("vlc_source", {{"playlist", {{{"value", "screen://"}}}}}), kCaptures,
       Limit::captures, "VLC's screen"},
      {"CreateInput", input("vlc_source", {{"playlist", {{{"value", "v4l2:///dev/video0"}}}}}),
       kCaptures, Limit::captures},
      {"CreateInput", input("vlc_source", {{"playlist", {{{"value", "dshow://"}}}}}), kCaptures,
       Limit::captures},
      {"CreateInput",
       input("vlc_source", {{"playlist", {{{"value", "/a.mp4"}}, {{"value", "qtcapture://"}}}}}),
       kCaptures, Limit::captures, "one entry is enough"},
      {"CreateInput", input("image_source", {{"file", "/dev/video0"}}), kCaptures, Limit::captures,
       "FFmpeg reads pictures too"},
      {"CreateInput", input("slideshow", {{"files", {{{"value", "/home/u/pictures"}}}}}), kCaptures,
       Limit::captures, "a folder"},
      {"CreateInput", input("browser_source", {{"url", "https://example.com"}}), kCaptures,
       Limit::captures, "a page may ask for the camera"},
      {"CreateInput", input("text_ft2_source_v2", {{"from_file", true}, {"text_file", "/dev/x"}}),
       kCaptures, Limit::captures, "only a kind's known keys"},
      // What plays a file or a stream passes.
      {"CreateInput",
       input("ffmpeg_source", {{"local_file", "/home/u/clip.mp4"}, {"looping", true}}), kCaptures,
       Limit::none},
      {"CreateInput",
       input("ffmpeg_source", {{"is_local_file", true}, {"local_file", "C:\\clips\\a.MKV"}}),
       kCaptures, Limit::none, "a drive letter"},
      {"CreateInput", input("ffmpeg_source", json::object()), kCaptures, Limit::none,
       "a media source with no file yet"},
      {"CreateInput",
       input("ffmpeg_source",
             {{"is_local_file", false}, {"input", "srt://host:9000"}, {"input_format", ""}}),
       kCaptures, Limit::none},
      {"CreateInput",
       input("vlc_source",
             {{"playlist",
               {{{"value", "/a.mkv"}, {"hidden", false}}, {{"value", "https://x/b.m3u8"}}}},
              {"loop", true}}),
       kCaptures, Limit::none},
      {"CreateInput",
       input("slideshow", {{"files", {{{"value", "/p/1.png"}}, {{"value", "/p/2.jpg"}}}}}),
       kCaptures, Limit::none},
      {"CreateInput", input("image_source", none), kCaptures, Limit::none},
      // Protected files still refuse what reads a file.
      {"CreateInput", input("ffmpeg_source", {{"local_file", "/home/u/clip.mp4"}}),
       with(Profile::full, false, true, true), Limit::files},
  });
}

// The guard's knowledge of OBS's inputs, for the rules: kinds by name.
struct Known final : InputKinds {
  // Maps an input's name to its kind. It is filled by the test before the first call and not
  // changed afterwards.
  std::map<std::string, std::string> kinds;
  // Gives no value in three cases: the name is missing, is not a string, or is not in the map.
  // judge() cannot tell them apart and has to treat each as an unknown kind.
  std::optional<std::string> kind_of(const json& data) const override {
    // The order matters: contains() must come first, because reading an absent key through [] on a
    // const json is undefined behaviour. It also answers false for data that is not an object, so
    // such data stops here too.
    if (!data.contains("inputName") || !data["inputName"].is_string()) return std::nullopt;
    // The lookup uses the exact name, so an input spelled with other capitals counts as unknown.
    auto it = kinds.find(data["inputName"].get<std::string>());
    if (it == kinds.end()) return std::nullopt;
    return it->second;
  }
};

// Like Case, but it also fixes the ability the verdict reports. Its data must not be null, because
// the loop below passes its address as it stands.
struct KnownCase {
  const char* type;
  json data;
  RemoteChoices choices;
  Limit expected;
  // Ability::text is expected where the request passed as a change to a text source or a browser
  // refresh. The other rows expect Ability::edit, the ability these requests otherwise belong to,
  // even when full control lets them through.
  Ability ability;
  const char* why = "";
};

// The same request type can fall under two abilities, depending on the input it names. A producer
// lacks edit but has text, so SetInputSettings passes for "Score", a text source, as long as the
// keys are known and read no file, and is refused for "Logo", an image source.
TEST(RemoteRules, AProducerChangesWhatATextSourceSaysAndNothingElse) {
  // Stands in for what the guard has learned about OBS's inputs. "Odd" has a kind that is not in
  // the table, while "Unseen", used below, is left out of the map on purpose; both are refused to
  // a producer, but for different reasons.
  Known known;
  known.kinds = {{"Score", "text_ft2_source_v2"}, {"Ticker", "text_gdiplus_v3"},
                 {"Logo", "image_source"},        {"Overlay", "browser_source"},
                 {"Screen", "xshm_input_v2"},     {"Odd", "some_plugin_source"}};
  // Builds data without an inputKind, since a request about an existing input gives just its name.
  // The kind can then come from nowhere but Known.
  auto set = [](const char* name, json settings) {
    return json{{"inputName", name}, {"inputSettings", std::move(settings)}};
  };
  // The property matters as much as the input: "refreshnocache" passes for the browser source, but
  // another property on it does not, and neither does the same property on a text source.
  auto press = [](const char* name, const char* property) {
    return json{{"inputName", name}, {"propertyName", property}};
  };
  // Holds the text ability alone, without state or edit, to show that this one bit is enough for
  // changing a text source. The scenes set below is its counterpart, where the same request is
  // refused.
  const RemoteChoices custom_text = {.profile = Profile::custom,
                                     .abilities = ability_bit(Ability::text)};
  const RemoteChoices custom_scenes = {.profile = Profile::custom,
                                       .abilities = ability_bit(Ability::scenes)};
  // Some rows are used again by position after the loop: row 0 is "Score" with plain text and row
  // 15 is "Unseen". New rows belong at the end, or those indexes have to move with them.
  const KnownCase cases[] = {
      {"SetInputSettings", set("Score", {{"text", "3 : 1"}}), kProducer, Limit::none,
       Ability::text},
      {"SetInputSettings", set("Score", {{"text", "x"}, {"color1", 1}, {"font", {{"size", 40}}}}),
       kProducer, Limit::none, Ability::text},
      {"SetInputSettings", set("Ticker", {{"text", "Now playing"}, {"outline_color", 5}}),
       with(Profile::producer, true, true, true), Limit::none, Ability::text,
       "every protection on"},
      {"GetInputSettings", {{"inputName", "Score"}}, kProducer, Limit::none, Ability::text},
      {"PressInputPropertiesButton", press("Overlay", "refreshnocache"), kProducer, Limit::none,
       Ability::text},
      {"PressInputPropertiesButton", press("Overlay", "refreshnocache"),
       with(Profile::full, true, true, true), Limit::none, Ability::edit,
       "a refresh loads what it loaded"},
      {"SetInputSettings", set("Score", {{"text", "x"}}), custom_text, Limit::none, Ability::text},
      {"SetInputSettings", set("Score", {{"text", "x"}}), custom_scenes, Limit::profile,
       Ability::edit, "not ticked"},
      // Never what reads a file, nor another kind, nor an input the guard does not know.
      {"SetInputSettings", set("Score", {{"read_from_file", true}}), kProducer, Limit::profile,
       Ability::edit},
      {"SetInputSettings", set("Score", {{"from_file", true}, {"text_file", "/k"}}), kProducer,
       Limit::profile, Ability::edit},
      {"SetInputSettings", set("Ticker", {{"text", "a"}, {"file", "/k"}}), kProducer,
       Limit::profile, Ability::edit},
      {"SetInputSettings", set("Ticker", {{"chatlog", true}}), kProducer, Limit::profile,
       Ability::edit},
      {"SetInputSettings", set("Score", "text"), kProducer, Limit::profile, Ability::edit},
      {"SetInputSettings", set("Logo", {{"file", "/x.png"}}), kProducer, Limit::profile,
       Ability::edit},
      {"SetInputSettings", set("Odd", {{"text", "x"}}), kProducer, Limit::profile, Ability::edit},
      {"SetInputSettings", set("Unseen", {{"text", "x"}}), kProducer, Limit::profile,
       Ability::edit},
      {"GetInputSettings", {{"inputName", "Logo"}}, kProducer, Limit::profile, Ability::edit},
      {"GetInputSettings", {{"inputName", 5}}, kProducer, Limit::profile, Ability::edit},
      {"PressInputPropertiesButton", press("Overlay", "other"), kProducer, Limit::profile,
       Ability::edit},
      {"PressInputPropertiesButton", press("Score", "refreshnocache"), kProducer, Limit::profile,
       Ability::edit},
      {"SetInputSettings", set("Score", {{"text", "x"}}), kView, Limit::profile, Ability::edit},
      // Full control with protections: a known kind is judged as its creation would be.
      {"SetInputSettings", set("Score", {{"text", "x"}}), with(Profile::full, true, true, true),
       Limit::none, Ability::edit},
      {"SetInputSettings", set("Logo", {{"file", "/y.png"}}), kCaptures, Limit::none,
       Ability::edit},
      {"SetInputSettings", set("Logo", {{"file", "/dev/video0"}}), kCaptures, Limit::captures,
       Ability::edit},
      {"SetInputSettings", set("Logo", {{"file", "/y.png"}}), kFiles, Limit::files, Ability::edit},
      {"SetInputSettings", set("Screen", json::object()), kCaptures, Limit::captures,
       Ability::edit},
      {"SetInputSettings", set("Unseen", {{"text", "x"}}), kCaptures, Limit::captures,
       Ability::edit},
  };
  for (const auto& c : cases) {
    // Passing Known as the last argument is what makes these rows differ from those run by
    // check(), which leaves it out.
    const Verdict v = judge(c.type, &c.data, c.choices, &known);
    EXPECT_EQ(v.refusal, c.expected) << c.type << " " << c.data << " " << c.why;
    EXPECT_EQ(v.ability, c.ability) << c.type << " " << c.data << " " << c.why;
  }
  // An input the guard does not know is refused, and says so, when knowing could have helped.
  EXPECT_TRUE(judge("SetInputSettings", &cases[15].data, kProducer, &known).kind_unknown);
  // The row is the same unknown input, but the View only profile has no text ability. Learning its
  // kind could not change the answer, so the flag stays false, whereas for the producer just above
  // it is true.
  EXPECT_FALSE(judge("SetInputSettings", &cases[15].data, kView, &known).kind_unknown);
  // Here the kind is known and the request passes, so there is nothing to look up. The flag marks
  // a refusal that a known kind might have turned round, not merely a request about an input.
  EXPECT_FALSE(judge("SetInputSettings", &cases[0].data, kProducer, &known).kind_unknown);
  // Without the guard's knowledge, nothing of this passes.
  EXPECT_EQ(judge("SetInputSettings", &cases[0].data, kProducer).refusal, Limit::profile);
}

// Some requests are allowed although their answers can hold paths. These rows check that
// redact_answer() takes out such parts for a profile that could not have set them, and leaves the
// answer whole for full control.
TEST(RemoteRules, AnswersShowNoPathOrSecretToWhoCannotChangeIt) {
  // The two filters are cut differently. The mask filter's kind can read files, so its settings
  // come back empty, opacity included. The colour filter keeps opacity, a key known for its kind,
  // and loses "odd", which is not.
  const json filters = {
      {"filters",
       {{{"filterEnabled", true},
         {"filterKind", "mask_filter_v2"},
         {"filterName", "Mask"},
         {"filterSettings", {{"image_path", "/home/u/mask.png"}, {"opacity", 1}}}},
        {{"filterEnabled", false},
         {"filterKind", "color_filter_v2"},
         {"filterName", "Colour"},
         {"filterSettings", {{"opacity", 0.5}, {"odd", "/x"}}}}}}};
  // Transition settings are emptied as a whole, with the key kept as an empty object, so that a
  // client which expects it still finds it.
  const json transition = {{"transitionKind", "obs_stinger_transition"},
                           {"transitionName", "Stinger"},
                           {"transitionSettings", {{"path", "/home/u/stinger.webm"}}}};
  // For an answer allowed by the text ability, the text stays and the keys about the file go,
  // although the source is set to read one. The writing is what a producer may change, the path is
  // not.
  const json text = {
      {"inputKind", "text_ft2_source_v2"},
      {"inputSettings", {{"text", "3 : 1"}, {"from_file", true}, {"text_file", "/k"}}}};
  const json record = {{"outputPath", "/home/u/Videos/2027-01-03.mkv"}};
  // The answer is what OBS sent and expected is what may leave the computer. The verdict is
  // written by hand, so these rows test the cutting without depending on judge().
  struct Cut {
    const char* type;
    json answer;
    Verdict verdict;
    RemoteChoices choices;
    json expected;
  };
  // by_text marks a request that was let through because it concerns a text source. The plain
  // verdict has its default values and stands for a request allowed in the usual way.
  const Verdict plain{}, by_text{.ability = Ability::text, .by_text = true};
  // Rows whose expected value is the answer itself matter as much as the cuts. Full control sees
  // everything, even with captures protected; a null transitionSettings stays null and does not
  // become an object; and an answer without paths, such as GetSceneList, is left alone. StopRecord
  // loses its outputPath for a producer and becomes an empty object.
  const Cut cuts[] = {
      {"GetSourceFilterList",
       filters,
       plain,
       kProducer,
       {{"filters",
         {{{"filterEnabled", true},
           {"filterKind", "mask_filter_v2"},
           {"filterName", "Mask"},
           {"filterSettings", json::object()}},
          {{"filterEnabled", false},
           {"filterKind", "color_filter_v2"},
           {"filterName", "Colour"},
           {"filterSettings", {{"opacity", 0.5}}}}}}}},
      {"GetSourceFilterList", filters, plain, kFull, filters},
      {"GetSourceFilterList", filters, plain, kCaptures, filters},
      {"GetCurrentSceneTransition",
       transition,
       plain,
       kProducer,
       {{"transitionKind", "obs_stinger_transition"},
        {"transitionName", "Stinger"},
        {"transitionSettings", json::object()}}},
      {"GetCurrentSceneTransition",
       {{"transitionSettings", nullptr}},
       plain,
       kProducer,
       {{"transitionSettings", nullptr}}},
      {"GetInputSettings",
       text,
       by_text,
       kProducer,
       {{"inputKind", "text_ft2_source_v2"}, {"inputSettings", {{"text", "3 : 1"}}}}},
      {"GetInputSettings", text, plain, kFull, text},
      {"StopRecord", record, plain, kProducer, json::object()},
      {"StopRecord", record, plain, kFull, record},
      {"GetSceneList", {{"scenes", json::array()}}, plain, kProducer, {{"scenes", json::array()}}},
  };
  for (const auto& c : cuts) {
    // redact_answer() edits its last argument in place, so it is given a copy and the row stays as
    // it was written.
    json answer = c.answer;
    redact_answer(c.type, c.verdict, c.choices, answer);
    EXPECT_EQ(answer, c.expected) << c.type << " " << profile_name(c.choices.profile);
  }
}

// Covers the two texts made from a verdict: the comment that answers the request, and a shorter
// reason. Both take the whole of the choices, because under Custom the wording depends on which
// ability was not ticked.
TEST(RemoteRules, RefusalsNameWhatRefusedInThePagesWords) {
  const RemoteChoices custom = {
      .profile = Profile::custom,
      .abilities = ability_bit(Ability::scenes) | ability_bit(Ability::audio)};
  const RemoteChoices custom_advanced = {.profile = Profile::custom,
                                         .abilities = ability_bit(Ability::advanced)};
  // A copy that differs by one protection. With the advanced ability ticked, an unknown request
  // passes under the first set and is refused under this one, which shows that the protection is
  // what refuses it.
  RemoteChoices custom_advanced_key = custom_advanced;
  custom_advanced_key.protect_stream_key = true;
  // In each row the comment comes first and the reason second. Both are empty strings when the
  // request is allowed, so a caller must check the refusal before showing them.
  struct Words {
    const char* type;
    json data;
    RemoteChoices choices;
    const char* comment;
    const char* reason;
  };
  // A fixed profile says that the ability "is not in" it, while Custom says that it "is not
  // ticked". GetFutureThing appears under several choices to show the order: without the advanced
  // ability the profile refuses it and names "Everything else"; with that ability and a protection
  // on, the text says that the agent does not know the request.
  const Words words[] = {
      {"StartStream", nullptr, custom,
       "Remote control is limited to the Custom profile on this computer: \"Start and stop the "
       "stream\" is not ticked",
       "\"Start and stop the stream\" is not ticked in Custom"},
      {"SetCurrentProgramScene", nullptr, custom, "", ""},
      {"CreateScene", nullptr, kProducer,
       "Remote control is limited to the Producer profile on this computer",
       "\"Change the setup\" is not in \"Producer\""},
      {"GetStreamServiceSettings", nullptr, kKey,
       "Blocked on this computer: \"Protect the stream key\" is on",
       "\"Protect the stream key\" is on"},
      {"CreateInput", input("xshm_input_v2", json::object()), with(Profile::full, true, true, true),
       "Blocked on this computer: \"Protect what this computer shows and hears\" is on",
       "\"Protect what this computer shows and hears\" is on"},
      {"SaveSourceScreenshot", nullptr, with(Profile::full, true, true, true),
       "Blocked on this computer: \"Protect files on this computer\" is on",
       "\"Protect files on this computer\" is on"},
      {"GetFutureThing", nullptr, with(Profile::full, false, false, true),
       "Blocked on this computer: the agent does not know this request, and protections are on",
       "a request the agent does not know, while protections are on"},
      {"GetFutureThing", nullptr, custom_advanced, "", ""},
      {"GetFutureThing", nullptr, custom_advanced_key,
       "Blocked on this computer: the agent does not know this request, and protections are on",
       "a request the agent does not know, while protections are on"},
      {"GetFutureThing", nullptr, custom,
       "Remote control is limited to the Custom profile on this computer: \"Everything else\" is "
       "not ticked",
       "\"Everything else\" is not ticked in Custom"},
  };
  for (const auto& w : words) {
    const json* data = w.data.is_null() ? nullptr : &w.data;
    // Both texts are made from this one verdict, together with the choices it was judged under.
    // Passing other choices could name a profile that did not refuse the request.
    const Verdict v = judge(w.type, data, w.choices);
    EXPECT_EQ(refusal_comment(v, w.choices), w.comment) << w.type;
    EXPECT_EQ(refusal_reason(v, w.choices), w.reason) << w.type;
  }
}

}  // namespace
}  // namespace sorvel::remote
