// The agent's whole job against the real OBS Studio (label real_obs): service -> agent -> OBS
// -> agent -> service, with OBS's own answers and refusals.

#include "e2e/agent_stack.hpp"

#include <gtest/gtest.h>

namespace sorvel::relay::testing {
namespace {

namespace fs = std::filesystem;
using bench::ChildProcess;
using nlohmann::json;

TEST(AgentEndToEnd, TheRealObsAnswersThroughTheAgent) {
  const std::string script = SORVEL_REAL_OBS_DIR "/start-real-obs.sh";
  const auto state = fs::temp_directory_path() / ("sorvel-e2e-obs-" + std::to_string(::getpid()));
  const int port = 4455 + (::getpid() % 500);
  {
    ChildProcess start(script, {state.string(), std::to_string(port), "e2e-password"});
    ASSERT_TRUE(start.wait_line([](const std::string& l) { return l.rfind("OBS ready", 0) == 0; },
                                std::chrono::milliseconds(90000)))
        << "OBS did not start";
  }
  struct StopObs {
    fs::path state;
    ~StopObs() {
      const std::string stop = SORVEL_REAL_OBS_DIR "/stop-real-obs.sh";
      ChildProcess stopper(stop, {state.string()});
      stopper.wait_line([](const std::string&) { return false; }, std::chrono::milliseconds(30000));
    }
  } stop_obs{state};

  Runtime runtime;
  AgentStack stack(runtime);
  stack.bring_up("127.0.0.1", port, "e2e-password");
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

}  // namespace
}  // namespace sorvel::relay::testing
