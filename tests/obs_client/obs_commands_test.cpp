// connect_obs, disconnect_obs, disconnect_all and find_obs through the agent's command table,
// with the OBS client that setup starts, against the fake obs-websocket server.

#include "app/agent.hpp"
#include "support/async_test.hpp"
#include "support/fake_obs.hpp"
#include "support/memory_credential_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

namespace sorvel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

// Runs the agent's commands from outside and watches the events they cause. SetUp builds an agent
// on a temporary folder with credentials in memory, and its event sink stores the obs-status and
// obs-link payloads under mutex_. invoke turns the callback interface into a blocking call, but an
// answer does not mean that the link has already changed, so tests poll the stored events with
// eventually. The lists only grow, which is why tests wait for a total count.
class ObsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("sorvel-obs-commands");
    SetupOptions options;
    options.data_dir = dir_ / "data";
    options.api_key_file = dir_ / "no-api-key";
    options.credentials = std::make_shared<test::MemoryCredentialStore>();
    // Both search paths lie inside the temporary folder, so an OBS installed on the machine cannot
    // affect find_obs.
    options.obs_search = obs::ObsSearch{{dir_ / "home" / ".config"}, dir_ / "home"};
    // The sink captures the fixture, so the agent must be gone before the mutex and the lists are.
    // Payloads are kept as dumped text, which lets tests compare them exactly.
    options.hooks.event_sink = [this](std::string_view name, const EventPayload& payload) {
      std::lock_guard lock(mutex_);
      if (name == "obs-status") statuses_.push_back(payload.dump());
      if (name == "obs-link") links_.push_back(payload.dump());
    };
    auto made = setup(std::move(options));
    // A fatal failure here makes gtest skip the test body but still run TearDown, where resetting
    // an empty agent_ does nothing.
    ASSERT_TRUE(made);
    agent_ = std::move(made.value());
  }
  void TearDown() override {
    // The agent goes first, while its data folder and the members its sink writes to still exist.
    // Leaving this to the destructor would be too late: members die in reverse order, so mutex_
    // and the lists would go before agent_.
    agent_.reset();
    std::filesystem::remove_all(dir_);
  }

  CommandResult invoke(const std::string& name, json args) {
    std::promise<CommandResult> promise;
    auto future = promise.get_future();
    agent_->invoke(name, std::move(args),
                   [&](CommandResult r) { promise.set_value(std::move(r)); });
    // A timeout is recorded as a failure, yet get() then keeps waiting: the callback refers to the
    // local promise, which therefore has to stay alive until the answer comes.
    EXPECT_EQ(future.wait_for(test::kBound), std::future_status::ready);
    return future.get();
  }
  // Returns a copy made under the lock, so the caller can index and compare it while further
  // events arrive.
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> links() {
    std::lock_guard lock(mutex_);
    return links_;
  }

  test::AsyncRuntime rt;  // for the fake OBS
  std::filesystem::path dir_;
  std::unique_ptr<Agent> agent_;
  std::mutex mutex_;
  std::vector<std::string> statuses_;
  std::vector<std::string> links_;
};

TEST_F(ObsCommandsTest, ConnectObsChecksItsArguments) {
  struct Case {
    json args;
    bool accepted;
  };
  // The port has to be an integer from 0 to 65535, and all three members must be present with the
  // right type. An empty host, port 0 and unknown members are accepted. No server is started in
  // this test, so acceptance says nothing about a working link.
  const Case cases[] = {
      {{{"host", "127.0.0.1"}, {"port", 65535}, {"password", ""}}, true},
      {{{"host", ""}, {"port", 0}, {"password", "x"}, {"extra", true}}, true},
      {{{"host", "127.0.0.1"}, {"port", 65536}, {"password", ""}}, false},
      {{{"host", "127.0.0.1"}, {"port", -1}, {"password", ""}}, false},
      {{{"host", "127.0.0.1"}, {"port", "4455"}, {"password", ""}}, false},
      {{{"host", "127.0.0.1"}, {"port", 4455.5}, {"password", ""}}, false},
      {{{"port", 4455}, {"password", ""}}, false},
      {{{"host", "127.0.0.1"}, {"port", 4455}}, false},
      {{{"host", 7}, {"port", 4455}, {"password", ""}}, false},
      {json(nullptr), false},
  };
  for (const Case& c : cases) {
    auto result = invoke("connect_obs", c.args);
    EXPECT_EQ(result.ok(), c.accepted) << c.args.dump();
    if (c.accepted) {
      EXPECT_TRUE(result.value.is_null());
    }
  }
}

TEST_F(ObsCommandsTest, CommandsDriveTheObsLink) {
  test::FakeObs obs(rt.executor(), {.password = "pw"});
  auto connected =
      invoke("connect_obs", {{"host", "127.0.0.1"}, {"port", obs.port()}, {"password", "pw"}});
  EXPECT_TRUE(connected.ok());
  // The status event is separate from the command's answer, so it is awaited before the list is
  // indexed.
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }));
  EXPECT_EQ(statuses()[0], R"({"connected":true})");

  EXPECT_TRUE(invoke("disconnect_obs", json::object()).ok());
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  EXPECT_THAT(statuses(),
              ::testing::ElementsAre(R"({"connected":true})", R"({"connected":false})"));
  // The link is already down here, and disconnect_all still reports a status, which makes the
  // third event.
  auto all = invoke("disconnect_all", json::object());
  EXPECT_TRUE(all.ok());
  EXPECT_TRUE(all.value.is_null());
  ASSERT_TRUE(eventually([&] { return statuses().size() == 3; }));
  // One connection in total: neither disconnect led the agent to dial again.
  EXPECT_EQ(obs.connections(), 1);
}

TEST_F(ObsCommandsTest, FindObsAnswersWhatTheSettingsFileHolds) {
  auto nothing = invoke("find_obs", json::object());
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing.value.dump(), R"({"found":false})");

  const auto folder = dir_ / "home" / ".config" / "obs-studio";
  std::filesystem::create_directories(folder);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the next find_obs. The same agent answered "not found" a moment ago, so the search must
  // look at the disk anew.
  std::ofstream(folder / "global.ini")
      << "[OBSWebSocket]\nServerEnabled=true\nServerPort=4460\nAuthRequired=true\n"
         "ServerPassword=from-obs\n";
  auto found = invoke("find_obs", json::object());
  ASSERT_TRUE(found.ok());
  // The answer shows the home folder as "~", and make_preferred gives the separators of the
  // platform the test runs on.
  const auto source =
      (std::filesystem::path("~") / ".config/obs-studio/global.ini").make_preferred();
  EXPECT_EQ(found.value.dump(), json({{"authRequired", true},
                                      {"enabled", true},
                                      {"found", true},
                                      {"host", "127.0.0.1"},
                                      {"password", "from-obs"},
                                      {"port", 4460},
                                      {"source", source.string()}})
                                    .dump());
  // Read, never stored: the settings keep no password.
  EXPECT_EQ(invoke("get_settings", json::object()).value["obsPassword"], "");
}

// OBS's user removed the agent's session: the agent stays away until connect_obs, and a sign-in
// (which brings back the OBS link the user wants) does not count as wanting it.
TEST_F(ObsCommandsTest, AKickWaitsForConnectObs) {
  test::FakeObs obs(rt.executor(), {});
  const json target = {{"host", "127.0.0.1"}, {"port", obs.port()}, {"password", ""}};
  // Held by reference, so the later checks see the agent's current flags and not a snapshot.
  const auto& flags = *agent_->obs_rejoin().flags;
  ASSERT_TRUE(invoke("connect_obs", target).ok());
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }));
  EXPECT_TRUE(flags.obs_wanted);
  obs.close_all(4011, "You have been kicked.");
  // The list may still be empty, so that is tested before back() is called.
  ASSERT_TRUE(eventually([&] {
    auto seen = links();
    return !seen.empty() && json::parse(seen.back())["cause"] == "kicked";
  }));
  EXPECT_EQ(json::parse(links().back())["state"], "disconnected");
  // The agent's listener runs after the event's sinks.
  EXPECT_TRUE(eventually([&] { return !flags.obs_wanted; }));
  ASSERT_TRUE(invoke("connect_obs", target).ok());
  // Checked without polling: the flag has to be set by the time the command answers.
  EXPECT_TRUE(flags.obs_wanted);
  // The three statuses are the first connection, the drop by the kick and the new connection.
  ASSERT_TRUE(eventually([&] { return statuses().size() == 3; }));
  EXPECT_EQ(statuses().back(), R"({"connected":true})");
  // Two connections match the two connect_obs calls, so the agent made none of its own after the
  // kick.
  EXPECT_EQ(obs.connections(), 2);
}

}  // namespace
}  // namespace sorvel::app
