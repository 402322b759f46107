// The Windows agent end to end: sorvel-agent-headless.exe runs under Wine while the local
// service (relay, REST, "/dev/obs") and an obs-websocket server run here on Linux, on loopback.
// A request sent to "/dev/obs" travels service → relay → agent → OBS and its answer comes back
// the same way; Ctrl+C then ends the agent with exit code 0. find_obs reads %APPDATA%.
//
// A Linux test: it runs when SORVEL_WINDOWS_HEADLESS_EXE names the cross-built .exe
// (scripts/windows.sh e2e sets it, with the Windows build's WINEPREFIX) and skips otherwise.

#include "bench/child_process.hpp"
#include "bench/obs_ws_client.hpp"
#include "dev_service/dev_service.hpp"
#include "support/async_test.hpp"
#include "support/fake_obs.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::kBound;

const char* kApiKey = "winE2eApiKey0123456789abcdefghijklmnopqrst_";  // 43 URL-safe characters
const char* kObsPassword = "obs-pässword";

const char* kAccounts = R"({
  "access_token_lifetime_seconds": 900,
  "users": [
    {"uuid": "3f1c2a9e-7b4d-4c1e-8a2f-5d6e7f8a9b01", "username": "demo", "email": "demo@sorvel.dev",
     "password": "demo-password", "subscription_status": "active"}
  ]
})";

// Wine starts slowly on a busy machine: the agent's first answer may take a while.
constexpr auto kWineBound = std::chrono::seconds(90);

class WindowsHeadlessEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("SORVEL_WINDOWS_HEADLESS_EXE");
    if (!exe || !*exe)
      GTEST_SKIP() << "SORVEL_WINDOWS_HEADLESS_EXE is not set (scripts/windows.sh e2e)";
    exe_ = exe;
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    home_ = test::make_temp_dir("sorvel-windows-e2e");
    std::ofstream(home_ / "api-key") << kApiKey << "\n";

    test::FakeObsOptions obs_options;
    obs_options.password = kObsPassword;
    obs_ = std::make_unique<test::FakeObs>(runtime_.executor(), obs_options);

    dev::DevServiceOptions options;
    options.api_key = kApiKey;
    options.ping_interval = std::chrono::milliseconds(0);
    options.log = [](std::string_view) {};
    auto started = dev::DevService::start(
        runtime_.executor(), *dev::parse_service_config(json::parse(kAccounts)).config, options);
    ASSERT_TRUE(started.service) << started.error;
    service_ = std::move(started.service);
  }

  void TearDown() override {
    agent_.reset();
    if (service_) service_->stop();
    if (obs_) obs_->stop();
    runtime_.shutdown();
    if (!home_.empty()) fs::remove_all(home_);
  }

  void start_agent() {
    const char* wine = std::getenv("SORVEL_WINE64");
    agent_ = std::make_unique<bench::ChildProcess>(
        wine && *wine ? wine : "/usr/lib/wine/wine64",
        std::vector<std::string>{exe_, "--api-key-file", (home_ / "api-key").string()},
        std::map<std::string, std::string>{{"WINEDEBUG", "-all"}});
    next_id_ = 0;
  }

  // One command line in, its answer line out (events and diagnostics may come in between).
  json call(const std::string& cmd, json args = json::object()) {
    const int id = ++next_id_;
    if (!agent_->write_line(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump())) {
      ADD_FAILURE() << "cannot write to the agent";
      return json();
    }
    auto line = agent_->wait_line(
        [&](const std::string& text) {
          auto j = json::parse(text, nullptr, false);
          return j.is_object() && j.contains("id") && j["id"] == id;
        },
        kWineBound);
    if (!line) {
      ADD_FAILURE() << "no answer to " << cmd << "; output:\n" << output();
      return json();
    }
    return json::parse(*line);
  }

  bool wait_for_status(bool obs, bool relay) {
    return agent_
        ->wait_line(
            [&](const std::string& text) {
              auto j = json::parse(text, nullptr, false);
              if (!j.is_object() || j.value("event", "") != "status-update") return false;
              const auto& s = j["payload"];
              return s.value("obsConnected", false) == obs &&
                     s.value("relayConnected", false) == relay;
            },
            kWineBound)
        .has_value();
  }

  std::string output() {
    std::string all;
    for (const auto& line : agent_->lines()) all += line + "\n";
    return all;
  }

  json settings(const std::string& access, const std::string& refresh,
                const std::string& obs_password = kObsPassword) {
    return json{{"obsHost", "127.0.0.1"},
                {"obsPort", obs_->port()},
                {"obsPassword", obs_password},
                {"sorvelBackendUrl", "ws://localhost:" + std::to_string(service_->port())},
                {"accessToken", access},
                {"refreshToken", refresh},
                {"launchOnStartup", false}};
  }

  std::optional<json> call_obs(const std::string& type, std::optional<json> data) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(service_->port()) + "/dev/obs";
    auto connected = runtime_.run(bench::ObsWsClient::connect(url, "", kBound));
    if (!connected.client) {
      ADD_FAILURE() << "cannot reach /dev/obs: " << connected.error;
      return std::nullopt;
    }
    auto answer = runtime_.run(connected.client->call(type, std::move(data), kWineBound));
    runtime_.run(connected.client->close());
    return answer;
  }

  test::AsyncRuntime runtime_;
  fs::path home_;
  std::string exe_;
  std::unique_ptr<test::FakeObs> obs_;
  std::unique_ptr<dev::DevService> service_;
  std::unique_ptr<bench::ChildProcess> agent_;
  int next_id_ = 0;
};
TEST_F(WindowsHeadlessEndToEnd, ARequestFromTheServiceReachesObsAndItsAnswerComesBack) {
  start_agent();
  // Signed out first: the page's first step, and a clean start whatever the prefix held.
  ASSERT_EQ(call("save_settings", {{"settings", settings("", "")}}).value("ok", json(1)), nullptr)
      << output();

  auto login = call("login", {{"email", "demo@sorvel.dev"}, {"password", "demo-password"}});
  ASSERT_TRUE(login.contains("ok")) << login.dump() << output();
  ASSERT_TRUE(wait_for_status(false, true)) << output();

  auto connect = call("connect_obs",
                      {{"host", "127.0.0.1"}, {"port", obs_->port()}, {"password", kObsPassword}});
  ASSERT_TRUE(connect.contains("ok")) << connect.dump();
  ASSERT_TRUE(wait_for_status(true, true)) << output();

  auto version = call_obs("GetVersion", std::nullopt);
  ASSERT_TRUE(version) << output();
  EXPECT_EQ((*version)["requestType"], "GetVersion");
  EXPECT_EQ((*version)["requestStatus"]["result"], true) << version->dump();
  EXPECT_TRUE((*version)["responseData"].contains("obsWebSocketVersion")) << version->dump();

  // Text beyond ASCII survives the round trip through the Windows agent.
  auto echo = call_obs("Echo", json{{"text", "h\xC3\xA9llo \xE2\x82\xAC"}});
  ASSERT_TRUE(echo) << output();
  EXPECT_EQ((*echo)["responseData"]["text"], "h\xC3\xA9llo \xE2\x82\xAC") << echo->dump();
  EXPECT_TRUE(agent_->wait_line(
      [](const std::string& line) {
        return line.find("[Relay] forwarding to OBS:") != std::string::npos;
      },
      kWineBound));

  // Ctrl+C ends the agent with exit code 0.
  ASSERT_TRUE(agent_->running());
  EXPECT_EQ(agent_->stop(SIGINT, kWineBound), 0) << output();

  // The next start takes the tokens and the OBS password from the Credential Manager and
  // connects both links by itself.
  start_agent();
  auto stored = call("get_settings");
  ASSERT_TRUE(stored.contains("ok")) << stored.dump() << output();
  EXPECT_EQ(stored["ok"]["accessToken"], login["ok"]["accessToken"]);
  EXPECT_EQ(stored["ok"]["obsPassword"], kObsPassword);
  ASSERT_TRUE(wait_for_status(true, true)) << output();
  auto again = call_obs("GetVersion", std::nullopt);
  ASSERT_TRUE(again) << output();
  EXPECT_EQ((*again)["requestStatus"]["result"], true) << again->dump();

  // Signed out on disk again, so the prefix keeps no secrets.
  ASSERT_EQ(call("save_settings", {{"settings", settings("", "", "")}}).value("ok", json(1)),
            nullptr);
  EXPECT_EQ(agent_->stop(SIGINT, kWineBound), 0) << output();
}

// obs-websocket's settings file in the user's %APPDATA% (Known Folders, as Wine gives them) is
// what find_obs answers, and connecting with it works.
TEST_F(WindowsHeadlessEndToEnd, FindObsReadsObsWebSocketsSettingsInAppData) {
  const char* prefix = std::getenv("WINEPREFIX");
  const passwd* user = getpwuid(getuid());
  ASSERT_TRUE(prefix && *prefix && user) << "WINEPREFIX is not set (scripts/windows.sh e2e)";
  const fs::path obs_folder =
      fs::path(prefix) / "drive_c" / "users" / user->pw_name / "AppData" / "Roaming" / "obs-studio";
  const fs::path config = obs_folder / "plugin_config" / "obs-websocket" / "config.json";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << json{{"alerts_enabled", false},
                                {"auth_required", true},
                                {"first_load", false},
                                {"server_enabled", true},
                                {"server_password", kObsPassword},
                                {"server_port", obs_->port()}}
                               .dump(4);
  start_agent();
  auto found = call("find_obs");
  fs::remove_all(obs_folder);  // the prefix keeps no OBS settings, nor their password
  ASSERT_TRUE(found.contains("ok")) << found.dump() << output();
  EXPECT_EQ(found["ok"],
            json({{"authRequired", true},
                  {"enabled", true},
                  {"found", true},
                  {"host", "127.0.0.1"},
                  {"password", kObsPassword},
                  {"port", obs_->port()},
                  {"source",
                   "~\\AppData\\Roaming\\obs-studio\\plugin_config\\obs-websocket\\config.json"}}));

  auto connect = call("connect_obs", {{"host", found["ok"]["host"]},
                                      {"port", found["ok"]["port"]},
                                      {"password", found["ok"]["password"]}});
  ASSERT_TRUE(connect.contains("ok")) << connect.dump();
  ASSERT_TRUE(wait_for_status(true, false)) << output();
  EXPECT_EQ(agent_->stop(SIGINT, kWineBound), 0) << output();
}

}  // namespace
}  // namespace sorvel
