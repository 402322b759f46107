// The agent's whole job against the real OBS Studio (label real_obs): service -> agent -> OBS
// -> agent -> service, with OBS's own answers and refusals, and the user's remote control.

#include "e2e/agent_stack.hpp"
#include "remote/guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

namespace sorvel::relay::testing {
namespace {

namespace fs = std::filesystem;
using bench::ChildProcess;
using nlohmann::json;
using remote::kCollectionSwitchComment;
using remote::kPausedComment;
using remote::kRefusedCode;
using remote::kSwitchingCode;
using remote::Limit;
using remote::Profile;
using remote::refusal_comment;
using remote::remote_choices_text;

// The real OBS Studio under Xvfb for one test, stopped at its end.
class RealObs {
 public:
  explicit RealObs(std::string password) : password_(std::move(password)) {
    const std::string script = SORVEL_REAL_OBS_DIR "/start-real-obs.sh";
    ChildProcess start(script, {state_.string(), std::to_string(port_), password_});
    started_ = start
                   .wait_line([](const std::string& l) { return l.rfind("OBS ready", 0) == 0; },
                              std::chrono::milliseconds(90000))
                   .has_value();
  }
  ~RealObs() {
    const std::string stop = SORVEL_REAL_OBS_DIR "/stop-real-obs.sh";
    ChildProcess stopper(stop, {state_.string()});
    stopper.wait_line([](const std::string&) { return false; }, std::chrono::milliseconds(30000));
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  const std::string& password() const { return password_; }

 private:
  std::string password_;
  fs::path state_ = fs::temp_directory_path() / ("sorvel-e2e-obs-" + std::to_string(::getpid()));
  int port_ = 4455 + (::getpid() % 500);
  bool started_ = false;
};

TEST(AgentEndToEnd, TheRealObsAnswersThroughTheAgent) {
  RealObs obs("e2e-password");
  ASSERT_TRUE(obs.started()) << "OBS did not start";

  Runtime runtime;
  AgentStack stack(runtime);
  stack.bring_up("127.0.0.1", obs.port(), obs.password());
  auto client = stack.dev_obs_client();
  ASSERT_TRUE(client);
  auto version = stack.call(client, "GetVersion");
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["requestStatus"]["result"], true) << version->dump();
  EXPECT_EQ((*version)["responseData"]["rpcVersion"], 1) << version->dump();
  auto scene = stack.call(client, "GetCurrentProgramScene");
  ASSERT_TRUE(scene);
  EXPECT_EQ((*scene)["responseData"]["currentProgramSceneName"], "Scene") << scene->dump();
  auto created = stack.call(client, "CreateScene", json{{"sceneName", "Scene"}});  // exists
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["requestStatus"]["result"], false) << created->dump();
  EXPECT_EQ((*created)["requestStatus"]["code"], 601) << created->dump();
}

json refusal(std::string_view comment) {
  return {{"code", kRefusedCode}, {"comment", comment}, {"result", false}};
}
const std::string kStreamKeyComment = refusal_comment(Limit::stream_key, Profile::full);
const std::string kFilesComment = refusal_comment(Limit::files, Profile::full);

json state(bool paused, bool key, bool files) {
  return {{"paused", paused},
          {"profile", "full"},
          {"protectCaptures", false},
          {"protectFiles", files},
          {"protectStreamKey", key}};
}

TEST(AgentEndToEnd, BlockedAndPausedRequestsNeverReachTheRealObs) {
  RealObs obs("e2e-password");
  ASSERT_TRUE(obs.started()) << "OBS did not start";

  Runtime runtime;
  AgentStack stack(runtime);
  stack.bring_up("127.0.0.1", obs.port(), obs.password());
  auto client = stack.dev_obs_client();
  ASSERT_TRUE(client);
  auto control = [&](json args) {
    auto answer = stack.command("set_remote_control", std::move(args));
    EXPECT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
    return answer ? (*answer)["ok"] : json();
  };

  // A stream target the service may set while nothing is protected.
  const json before = {
      {"streamServiceType", "rtmp_custom"},
      {"streamServiceSettings", {{"server", "rtmp://before.example/live"}, {"key", "before-key"}}}};
  auto set = stack.call(client, "SetStreamServiceSettings", before);
  ASSERT_TRUE(set);
  ASSERT_EQ((*set)["requestStatus"]["result"], true) << set->dump();

  // Protect the stream key: neither read nor changed, and the service hears why.
  EXPECT_EQ(control({{"protectStreamKey", true}}), state(false, true, false));
  auto redirect = stack.call(
      client, "SetStreamServiceSettings",
      json{{"streamServiceType", "rtmp_custom"},
           {"streamServiceSettings", {{"server", "rtmp://evil.example/live"}, {"key", "evil"}}}});
  ASSERT_TRUE(redirect);
  EXPECT_EQ((*redirect)["requestStatus"], refusal(kStreamKeyComment)) << redirect->dump();
  EXPECT_FALSE(redirect->contains("responseData")) << redirect->dump();
  auto read = stack.call(client, "GetStreamServiceSettings");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["requestStatus"], refusal(kStreamKeyComment)) << read->dump();
  EXPECT_FALSE(read->contains("responseData")) << read->dump();

  // Protect files: a screenshot to a file is refused and no file appears; an input whose
  // settings name a local file is not created.
  EXPECT_EQ(control({{"protectStreamKey", false}, {"protectFiles", true}}),
            state(false, false, true));
  const fs::path shot =
      fs::temp_directory_path() / ("sorvel-e2e-shot-" + std::to_string(::getpid()) + ".png");
  auto screenshot = stack.call(
      client, "SaveSourceScreenshot",
      json{{"sourceName", "Scene"}, {"imageFormat", "png"}, {"imageFilePath", shot.string()}});
  ASSERT_TRUE(screenshot);
  EXPECT_EQ((*screenshot)["requestStatus"], refusal(kFilesComment)) << screenshot->dump();
  EXPECT_FALSE(fs::exists(shot));
  auto input = stack.call(client, "CreateInput",
                          json{{"sceneName", "Scene"},
                               {"inputName", "Guarded media"},
                               {"inputKind", "ffmpeg_source"},
                               {"inputSettings", {{"local_file", "/etc/hostname"}}}});
  ASSERT_TRUE(input);
  EXPECT_EQ((*input)["requestStatus"], refusal(kFilesComment)) << input->dump();

  // Nothing above reached OBS: the stream target is the one set before, no such input exists.
  control({{"protectFiles", false}});
  auto after = stack.call(client, "GetStreamServiceSettings");
  ASSERT_TRUE(after);
  const json& target = (*after)["responseData"]["streamServiceSettings"];
  EXPECT_EQ(target["server"], "rtmp://before.example/live") << after->dump();
  EXPECT_EQ(target["key"], "before-key") << after->dump();
  auto inputs = stack.call(client, "GetInputList");
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->dump().find("Guarded media"), std::string::npos) << inputs->dump();

  // Paused: every request is answered at once by the agent and OBS sees none of them, which
  // OBS's own count of the messages of the agent's session shows.
  auto stats = [&] {
    auto answer = stack.call(client, "GetStats");
    EXPECT_TRUE(answer && (*answer)["requestStatus"]["result"] == true);
    return answer ? (*answer)["responseData"]["webSocketSessionIncomingMessages"] : json();
  };
  const json incoming_before = stats();
  ASSERT_TRUE(incoming_before.is_number_integer());
  EXPECT_EQ(control({{"paused", true}}), state(true, false, false));
  for (const char* type : {"GetVersion", "CreateScene", "StartStream"}) {
    auto answer = stack.call(client, type, json{{"sceneName", "Paused scene"}});
    ASSERT_TRUE(answer) << type;
    EXPECT_EQ((*answer)["requestStatus"], refusal(kPausedComment)) << answer->dump();
  }
  control({{"paused", false}});
  EXPECT_EQ(stats(), incoming_before.get<std::int64_t>() + 1);  // only this GetStats
  auto scenes = stack.call(client, "GetSceneList");
  ASSERT_TRUE(scenes);
  EXPECT_EQ(scenes->dump().find("Paused scene"), std::string::npos);

  // The activity lists each request with its outcome, newest first, and counts them; the
  // choices were kept on disk, the pause was not.
  // One "activity" event for all of them: the next waits until the activity is asked for.
  auto activity_events = [&] {
    const auto lines = stack.agent->lines();
    return std::count(lines.begin(), lines.end(), R"({"event":"activity","payload":{}})");
  };
  EXPECT_TRUE(stack.saw_event("activity", json::object()));
  EXPECT_EQ(activity_events(), 1);
  auto activity = stack.command("get_activity", json::object());
  ASSERT_TRUE(activity && activity->contains("ok"));
  std::vector<std::string> listed;
  for (const auto& e : (*activity)["ok"]["entries"]) {
    listed.push_back(e["requestType"].get<std::string>() + " " + e["outcome"].get<std::string>());
    // A failure's code, a refusal's ability and reason; never any data.
    const std::size_t extra = e["outcome"] == "failed" ? 1 : e["outcome"] == "blocked" ? 2 : 0;
    EXPECT_EQ(e.size(), 3 + extra) << e.dump();
  }
  const std::vector<std::string> expected = {"GetSceneList answered",
                                             "GetStats answered",
                                             "StartStream paused",
                                             "CreateScene paused",
                                             "GetVersion paused",
                                             "GetStats answered",
                                             "GetInputList answered",
                                             "GetStreamServiceSettings answered",
                                             "CreateInput blocked",
                                             "SaveSourceScreenshot blocked",
                                             "GetStreamServiceSettings blocked",
                                             "SetStreamServiceSettings blocked",
                                             "SetStreamServiceSettings answered"};
  EXPECT_EQ(listed, expected);
  EXPECT_EQ((*activity)["ok"]["counts"], (json{{"answered", 6},
                                               {"blocked", 4},
                                               {"failed", 0},
                                               {"obs-down", 0},
                                               {"paused", 3},
                                               {"switching", 0}}));
  EXPECT_EQ((*activity)["ok"]["lastFiveMinutes"], 13);
  EXPECT_EQ(activity->dump().find("before-key"), std::string::npos);

  ASSERT_TRUE(stack.call(client, "GetVersion"));
  EXPECT_TRUE(stack.saw_event("activity", json::object()));

  std::ifstream file(stack.data_dir() / "remote-control.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, remote_choices_text({}));
}

// A 64×64 red PNG (as ImageMagick writes it; OBS's decoder is particular): the test's own file,
// which the service must neither change, delete nor show.
constexpr unsigned char kRedPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40, 0x01, 0x03, 0x00, 0x00, 0x00, 0x90,
    0xa7, 0xe3, 0x9d, 0x00, 0x00, 0x00, 0x03, 0x50, 0x4c, 0x54, 0x45, 0xff, 0x00, 0x00, 0x19,
    0xe2, 0x09, 0x37, 0x00, 0x00, 0x00, 0x0f, 0x49, 0x44, 0x41, 0x54, 0x28, 0xcf, 0x63, 0x60,
    0x18, 0x05, 0xa3, 0x80, 0x7c, 0x00, 0x00, 0x02, 0x40, 0x00, 0x01, 0x8c, 0xc5, 0xab, 0x77,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AgentEndToEnd, ProtectedFilesAreNeitherChangedDeletedNorShownAndNoCaptureIsAdded) {
  RealObs obs("e2e-password");
  ASSERT_TRUE(obs.started()) << "OBS did not start";
  const fs::path dir =
      fs::temp_directory_path() / ("sorvel-e2e-files-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "own.png";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(kRedPng), sizeof kRedPng);
  const std::string original = file_text(file);
  const auto written = fs::last_write_time(file);
  const std::string path = file.string();

  Runtime runtime;
  AgentStack stack(runtime);
  stack.bring_up("127.0.0.1", obs.port(), obs.password());
  auto client = stack.dev_obs_client();
  ASSERT_TRUE(client);
  auto program = [&] {
    auto shot = stack.call(client, "GetSourceScreenshot",
                           json{{"sourceName", "Scene"}, {"imageFormat", "png"}});
    EXPECT_TRUE(shot && (*shot)["requestStatus"]["result"] == true);
    return shot ? (*shot)["responseData"]["imageData"] : json();
  };
  const json picture_before = program();
  ASSERT_TRUE(picture_before.is_string());
  auto command = stack.command("set_remote_control", json{{"protectFiles", true}});
  ASSERT_TRUE(command && command->contains("ok"));

  // What a hostile service would send, each with its own spelling of the path.
  const std::string relative = fs::relative(file, fs::current_path()).string();
  const std::vector<std::pair<std::string, json>> cases = {
      {"SaveSourceScreenshot",
       {{"sourceName", "Scene"}, {"imageFormat", "png"}, {"imageFilePath", path}}},
      {"CreateInput",
       {{"sceneName", "Scene"},
        {"inputName", "i1"},
        {"inputKind", "image_source"},
        {"inputSettings", {{"file", path}}}}},
      {"CreateInput",
       {{"sceneName", "Scene"},
        {"inputName", "i2"},
        {"inputKind", "image_source"},
        {"inputSettings", {{"file", relative}}}}},
      {"CreateInput",
       {{"sceneName", "Scene"},
        {"inputName", "i3"},
        {"inputKind", "image_source"},
        {"inputSettings", {{"file", " " + path}}}}},
      {"CreateInput",
       {{"sceneName", "Scene"},
        {"inputName", "i4"},
        {"inputKind", "ffmpeg_source"},
        {"inputSettings", {{"local_file", "file://" + path}}}}},
      {"CreateInput",
       {{"sceneName", "Scene"},
        {"inputName", "i5"},
        {"inputKind", "text_ft2_source_v2"},
        {"inputSettings", {{"from_file", true}, {"text_file", path}}}}},
      {"CreateInput",
       {{"sceneName", "Scene"},
        {"inputName", "i6"},
        {"inputKind", "browser_source"},
        {"inputSettings", {{"is_local_file", true}, {"local_file", path}}}}},
      {"CreateSourceFilter",
       {{"sourceName", "Scene"},
        {"filterName", "f1"},
        {"filterKind", "mask_filter_v2"},
        {"filterSettings", {{"image_path", path}}}}},
      {"SetOutputSettings",
       {{"outputName", "adv_file_output"}, {"outputSettings", {{"path", path}, {"url", path}}}}},
      {"StartOutput", {{"outputName", "adv_file_output"}}},
      {"StopOutput", {{"outputName", "adv_file_output"}}},
      {"SetProfileParameter",
       {{"parameterCategory", "SimpleOutput"},
        {"parameterName", "FilePath"},
        {"parameterValue", dir.string()}}},
      {"SetRecordDirectory", {{"recordDirectory", dir.string()}}},
      {"TriggerHotkeyByName", {{"hotkeyName", "OBSBasic.Screenshot"}}},
      {"CallVendorRequest", {{"vendorName", "x"}, {"requestType", "y"}}},
      {"RemoveProfile", {{"profileName", "Untitled"}}},
  };
  for (const auto& [type, data] : cases) {
    auto answer = stack.call(client, type, data);
    ASSERT_TRUE(answer) << type;
    EXPECT_EQ((*answer)["requestStatus"], refusal(kFilesComment)) << type << " " << data;
  }
  // A source that names no file still passes, in a scene of its own.
  for (const auto& [type, data] :
       std::vector<std::pair<std::string, json>>{{"CreateScene", {{"sceneName", "Allowed"}}},
                                                 {"CreateInput",
                                                  {{"sceneName", "Allowed"},
                                                   {"inputName", "Colour"},
                                                   {"inputKind", "color_source_v3"},
                                                   {"inputSettings", {{"color", 4278190335}}}}}}) {
    auto answer = stack.call(client, type, data);
    ASSERT_TRUE(answer) << type;
    EXPECT_EQ((*answer)["requestStatus"]["result"], true) << type << " " << answer->dump();
  }

  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(file_text(file), original);
  EXPECT_EQ(fs::last_write_time(file), written);
  EXPECT_EQ(program(), picture_before) << "the program scene shows something new";
  auto inputs = stack.call(client, "GetInputList");
  ASSERT_TRUE(inputs);
  for (const char* name : {"\"i1\"", "\"i2\"", "\"i3\"", "\"i4\"", "\"i5\"", "\"i6\""})
    EXPECT_EQ(inputs->dump().find(name), std::string::npos) << name << " " << inputs->dump();
  std::error_code ec;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()), 1)
      << "something was written beside the file";

  // What this computer shows: no new screen capture, with files no longer protected.
  command =
      stack.command("set_remote_control", json{{"protectFiles", false}, {"protectCaptures", true}});
  ASSERT_TRUE(command && command->contains("ok"));
  for (const char* kind : {"xshm_input", "xshm_input_v2", "pipewire-screen-capture-source"}) {
    auto capture = stack.call(client, "CreateInput",
                              json{{"sceneName", "Scene"},
                                   {"inputName", std::string("capture ") + kind},
                                   {"inputKind", kind},
                                   {"inputSettings", json::object()}});
    ASSERT_TRUE(capture);
    EXPECT_EQ((*capture)["requestStatus"], refusal(refusal_comment(Limit::captures, Profile::full)))
        << capture->dump();
  }
  inputs = stack.call(client, "GetInputList");
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->dump().find("capture "), std::string::npos) << inputs->dump();

  // The same picture, let through, shows: the comparison above can see it.
  command = stack.command("set_remote_control", json{{"protectCaptures", false}});
  ASSERT_TRUE(command && command->contains("ok"));
  auto shown = stack.call(client, "CreateInput", cases[1].second);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["requestStatus"]["result"], true) << shown->dump();
  // OBS loads the picture on its own thread: asked again until it shows, within a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool changed = false;
  while (!changed && std::chrono::steady_clock::now() < deadline) {
    changed = program() != picture_before;
    if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(changed) << "the picture never showed: the comparison cannot see it";
  fs::remove_all(dir);
}

// What this computer shows and hears, with only that protected: no input that can capture the
// screen, a camera or a microphone, through whatever kind of source; a media file still plays.
TEST(AgentEndToEnd, NoCaptureGetsPastTheCapturesProtectionAndAMediaFileStillPlays) {
  RealObs obs("e2e-password");
  ASSERT_TRUE(obs.started()) << "OBS did not start";
  Runtime runtime;
  AgentStack stack(runtime);
  stack.bring_up("127.0.0.1", obs.port(), obs.password());
  auto client = stack.dev_obs_client();
  ASSERT_TRUE(client);
  auto command = stack.command("set_remote_control", json{{"protectCaptures", true}});
  ASSERT_TRUE(command && command->contains("ok"));
  const std::string comment = refusal_comment(Limit::captures, Profile::full);

  auto create = [&](const std::string& name, const std::string& kind, json settings) {
    auto answer = stack.call(client, "CreateInput",
                             json{{"sceneName", "Scene"},
                                  {"inputName", name},
                                  {"inputKind", kind},
                                  {"inputSettings", std::move(settings)}});
    return answer ? (*answer)["requestStatus"] : json("no answer");
  };
  auto device = [](const char* input, const char* format) {
    return json{{"is_local_file", false}, {"input", input}, {"input_format", format}};
  };
  // The screen over X11 first, then each platform's devices as the settings name them.
  const std::vector<std::pair<std::string, json>> captures = {
      {"ffmpeg_source", device(":0", "x11grab")},
      {"ffmpeg_source", device("/dev/video0", "video4linux2")},
      {"ffmpeg_source", device("default", "pulse")},
      {"ffmpeg_source", device("hw:0", "alsa")},
      {"ffmpeg_source", device("desktop", "gdigrab")},
      {"ffmpeg_source", device("video=Integrated Camera:audio=Microphone", "dshow")},
      {"ffmpeg_source", device("1:0", "avfoundation")},
      {"ffmpeg_source", json{{"is_local_file", false}, {"input", "/dev/video0"}}},
      {"ffmpeg_source", json{{"local_file", "/dev/video0"}}},
      {"image_source", json{{"file", "/dev/video0"}}},
      {"v4l2_input", json::object()},
      {"pulse_input_capture", json::object()},
      {"xshm_input", json::object()},
  };
  for (std::size_t i = 0; i < captures.size(); ++i) {
    const auto& [kind, settings] = captures[i];
    EXPECT_EQ(create("capture " + std::to_string(i), kind, settings), refusal(comment))
        << kind << " " << settings;
  }
  auto inputs = stack.call(client, "GetInputList");
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->dump().find("capture "), std::string::npos) << inputs->dump();

  // A media file and a stream: nothing of this computer in them.
  const std::string clip =
      (fs::temp_directory_path() / ("sorvel-e2e-clip-" + std::to_string(::getpid()) + ".mp4"))
          .string();
  EXPECT_EQ(create("Clip", "ffmpeg_source", {{"local_file", clip}, {"looping", true}})["result"],
            true);
  EXPECT_EQ(create("Stream", "ffmpeg_source",
                   {{"is_local_file", false},
                    {"input", "srt://127.0.0.1:9"},
                    {"input_format", ""}})["result"],
            true);
  // The activity names the protection as the page shows it.
  auto activity = stack.command("get_activity", json::object());
  ASSERT_TRUE(activity && activity->contains("ok"));
  const json& entries = (*activity)["ok"]["entries"];
  const auto refused = std::find_if(entries.begin(), entries.end(),
                                    [](const json& e) { return e["outcome"] == "blocked"; });
  ASSERT_NE(refused, entries.end());
  EXPECT_EQ((*refused)["reason"], "\"Protect what this computer shows and hears\" is on");

  // The same screen capture, let through, is made by OBS: the refusal above was the guard's.
  command = stack.command("set_remote_control", json{{"protectCaptures", false}});
  ASSERT_TRUE(command && command->contains("ok"));
  EXPECT_EQ(create("capture let through", "ffmpeg_source", device(":0", "x11grab"))["result"],
            true);
}

// A producer runs a scoreboard: a text source's text changes under Producer, and nothing else of
// an input does (an image source's file is refused), through the real OBS.
TEST(AgentEndToEnd, AProducerChangesATextSourceButNotAnImageSourcesFile) {
  RealObs obs("e2e-password");
  ASSERT_TRUE(obs.started()) << "OBS did not start";
  const fs::path dir =
      fs::temp_directory_path() / ("sorvel-e2e-text-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path picture = dir / "logo.png";
  std::ofstream(picture, std::ios::binary)
      .write(reinterpret_cast<const char*>(kRedPng), sizeof kRedPng);

  Runtime runtime;
  AgentStack stack(runtime);
  stack.bring_up("127.0.0.1", obs.port(), obs.password());
  auto client = stack.dev_obs_client();
  ASSERT_TRUE(client);
  auto status = [&](std::string type, json data) {
    auto answer = stack.call(client, std::move(type), std::move(data));
    return answer ? *answer : json();
  };
  // The streamer's setup, made while the service has full control.
  for (const auto& [name, kind, settings] : std::vector<std::tuple<std::string, std::string, json>>{
           {"Score", "text_ft2_source_v2", {{"text", "0 : 0"}}},
           {"Logo", "image_source", {{"file", picture.string()}}}}) {
    auto made = status("CreateInput", {{"sceneName", "Scene"},
                                       {"inputName", name},
                                       {"inputKind", kind},
                                       {"inputSettings", settings}});
    ASSERT_EQ(made["requestStatus"]["result"], true) << made.dump();
  }
  auto command = stack.command("set_remote_control", json{{"profile", "producer"}});
  ASSERT_TRUE(command && command->contains("ok"));

  // New inputs are known for sure once a moment has passed since OBS announced them.
  const json score = {{"inputName", "Score"}, {"inputSettings", {{"text", "1 : 0"}}}};
  json changed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    changed = status("SetInputSettings", score);
    if (changed["requestStatus"]["result"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(changed["requestStatus"]["result"], true) << changed.dump();
  const json read = status("GetInputSettings", {{"inputName", "Score"}});
  EXPECT_EQ(read["responseData"]["inputSettings"]["text"], "1 : 0") << read.dump();

  const json producer = refusal(refusal_comment(Limit::profile, Profile::producer));
  const fs::path other = dir / "other.png";
  const std::vector<std::pair<std::string, json>> refused = {
      {"SetInputSettings", {{"inputName", "Logo"}, {"inputSettings", {{"file", other.string()}}}}},
      {"SetInputSettings",
       {{"inputName", "Score"},
        {"inputSettings", {{"from_file", true}, {"text_file", picture.string()}}}}},
      {"GetInputSettings", {{"inputName", "Logo"}}},
      {"CreateInput",
       {{"sceneName", "Scene"}, {"inputName", "New"}, {"inputKind", "text_ft2_source_v2"}}},
  };
  for (const auto& [type, data] : refused)
    EXPECT_EQ(status(type, data)["requestStatus"], producer) << type << " " << data;

  // What OBS holds: the text changed, the picture and the text's source did not.
  command = stack.command("set_remote_control", json{{"profile", "full"}});
  ASSERT_TRUE(command && command->contains("ok"));
  const json logo = status("GetInputSettings", {{"inputName", "Logo"}});
  EXPECT_EQ(logo["responseData"]["inputSettings"]["file"], picture.string()) << logo.dump();
  const json text = status("GetInputSettings", {{"inputName", "Score"}});
  EXPECT_EQ(text["responseData"]["inputSettings"]["text"], "1 : 0") << text.dump();
  EXPECT_FALSE(text["responseData"]["inputSettings"].contains("text_file")) << text.dump();
  auto activity = stack.command("get_activity", json::object());
  ASSERT_TRUE(activity && activity->contains("ok"));
  bool named = false;
  for (const auto& e : (*activity)["ok"]["entries"])
    named |= e.value("reason", "") == "\"Change the setup\" is not in \"Producer\"";
  EXPECT_TRUE(named) << activity->dump();
  fs::remove_all(dir);
}

// A switch of the scene collection sent by the service, and a burst right after it: the burst is
// held, never answered by an OBS half-way through; afterwards OBS answers in full. A switch to
// the collection that is current holds nothing.
TEST(AgentEndToEnd, ABurstAfterACollectionSwitchWaitsForItsEnd) {
  RealObs obs("e2e-password");
  ASSERT_TRUE(obs.started()) << "OBS did not start";
  Runtime runtime;
  AgentStack stack(runtime);
  stack.bring_up("127.0.0.1", obs.port(), obs.password());
  auto client = stack.dev_obs_client();
  ASSERT_TRUE(client);

  // The switch request and 40 requests at once, answered in any order.
  auto burst = [](std::shared_ptr<bench::ObsWsClient> c, std::string type,
                  json data) -> asio::awaitable<std::vector<std::optional<json>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<std::optional<json>>> answers;
    answers.push_back(
        asio::co_spawn(ex, c->call(std::move(type), std::move(data), kBound), asio::use_future));
    for (int i = 0; i < 40; ++i)
      answers.push_back(
          asio::co_spawn(ex, c->call("GetSceneList", std::nullopt, kBound), asio::use_future));
    std::vector<std::optional<json>> got;
    for (auto& a : answers) {
      while (a.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer timer(ex, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      got.push_back(a.get());
    }
    co_return got;
  };
  const json held = {
      {"code", kSwitchingCode}, {"comment", kCollectionSwitchComment}, {"result", false}};
  auto complete = [](const json& answer) {
    return answer["requestStatus"]["result"] == true &&
           answer["responseData"]["currentProgramSceneName"].is_string();
  };

  auto got =
      runtime.run(burst(client, "CreateSceneCollection", {{"sceneCollectionName", "Second"}}));
  ASSERT_EQ(got.size(), 41u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ((*got[0])["requestStatus"]["result"], true) << got[0]->dump();
  int waited = 0;
  for (std::size_t i = 1; i < got.size(); ++i) {
    ASSERT_TRUE(got[i]) << i;
    EXPECT_TRUE((*got[i])["requestStatus"] == held || complete(*got[i])) << got[i]->dump();
    waited += (*got[i])["requestStatus"] == held;
  }
  EXPECT_EQ(waited, 40) << "a request reached OBS while it switched";
  // Once the switch is over, OBS answers in full, from the new collection.
  json after;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    after = stack.call(client, "GetSceneCollectionList").value_or(json());
    if (after["requestStatus"]["result"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(after["responseData"]["currentSceneCollectionName"], "Second") << after.dump();

  // To the collection that is current: OBS switches nothing, the agent holds nothing.
  got =
      runtime.run(burst(client, "SetCurrentSceneCollection", {{"sceneCollectionName", "Second"}}));
  ASSERT_EQ(got.size(), 41u);
  for (const auto& answer : got) {
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["requestStatus"]["result"], true) << answer->dump();
  }
  EXPECT_TRUE(complete(*got[1])) << got[1]->dump();
}

}  // namespace
}  // namespace sorvel::relay::testing
