// The agent's whole job against the real OBS Studio (label real_obs): service -> agent -> OBS
// -> agent -> service, with OBS's own answers and refusals, and the user's remote control.

#include "relay_client/remote_control.hpp"
#include "e2e/agent_stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace sorvel::relay::testing {
namespace {

namespace fs = std::filesystem;
using bench::ChildProcess;
using nlohmann::json;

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
  EXPECT_EQ(control({{"protectStreamKey", true}}),
            (json{{"paused", false}, {"protectFiles", false}, {"protectStreamKey", true}}));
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
            (json{{"paused", false}, {"protectFiles", true}, {"protectStreamKey", false}}));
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
  EXPECT_EQ(control({{"paused", true}}),
            (json{{"paused", true}, {"protectFiles", false}, {"protectStreamKey", false}}));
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
    EXPECT_EQ(e.size(), e["outcome"] == "failed" ? 4u : 3u) << e.dump();  // never any data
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
  EXPECT_EQ((*activity)["ok"]["counts"],
            (json{{"answered", 6}, {"blocked", 4}, {"failed", 0}, {"obs-down", 0}, {"paused", 3}}));
  EXPECT_EQ((*activity)["ok"]["lastFiveMinutes"], 13);
  EXPECT_EQ(activity->dump().find("before-key"), std::string::npos);

  ASSERT_TRUE(stack.call(client, "GetVersion"));
  EXPECT_TRUE(stack.saw_event("activity", json::object()));

  std::ifstream file(stack.data_dir() / "remote-control.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, remote_choices_text({}));
}

}  // namespace
}  // namespace sorvel::relay::testing
