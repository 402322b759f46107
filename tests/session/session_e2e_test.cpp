// The session commands end to end: sorvel-agent-headless (the agent without its window) driven
// like the page drives it, against the local service with its relay endpoint. Signing in makes
// the relay connect with the new token; a relay closed with 1008 is mended by the agent itself,
// with no page: it renews the pair and reconnects with the rotated token.

#include "bench/child_process.hpp"
#include "dev_service/dev_service.hpp"
#include "support/async_test.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace sorvel::session {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::kBound;

const char* kApiKey = "e2eTestApiKey0123456789abcdefghijklmnopqrs_";  // 43 URL-safe characters

const char* kAccounts = R"({
  "access_token_lifetime_seconds": 900,
  "users": [
    {"uuid": "0b9a3c1e-5d2f-4e8a-9c71-2f4d6b8a0e11", "username": "demo", "email": "demo@sorvel.dev",
     "password": "demo-password", "subscription_status": "active"}
  ]
})";

// sorvel-agent-headless driven the way the page drives the agent: command lines in, answers
// and events out.
class HeadlessAgent {
 public:
  // no_bus: no session bus at all, so no keyring either.
  HeadlessAgent(const fs::path& home, const fs::path& api_key_file, bool no_bus = false)
      : child_(SORVEL_HEADLESS_EXE, {"--api-key-file", api_key_file.string()},
               environment(home, no_bus)) {}

  // Sends one command and returns its answer line.
  json call(const std::string& cmd, json args = json::object()) {
    int id = ++next_id_;
    child_.write_line(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    auto line =
        child_.wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, bound());
    if (!line) throw std::runtime_error("no answer to " + cmd + "; output:\n" + output());
    return json::parse(*line);
  }

  // The next event of that name (and matching payload) not seen before.
  std::optional<json> wait_for_event(const std::string& name,
                                     const std::function<bool(const json&)>& match = nullptr) {
    auto line = child_.wait_line(
        [&](const std::string& l) {
          auto j = json::parse(l, nullptr, false);
          return j.is_object() && j.value("event", "") == name && (!match || match(j["payload"]));
        },
        bound());
    if (!line) return std::nullopt;
    return json::parse(*line);
  }

  // Every output line from the given line on (see mark()).
  std::string output(std::size_t from = 0) const {
    auto lines = child_.lines();
    std::string all;
    for (std::size_t i = from; i < lines.size(); ++i) all += lines[i] + "\n";
    return all;
  }
  std::size_t mark() const { return child_.lines().size(); }

 private:
  static std::map<std::string, std::string> environment(const fs::path& home, bool no_bus) {
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()}};
    // Outside the private desktop of scripts/with-desktop.sh, keep off the user's keyring.
    if (no_bus || !std::getenv("SORVEL_IN_DESKTOP")) {
      env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
    }
    return env;
  }
  static std::chrono::milliseconds bound() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(kBound);
  }

  bench::ChildProcess child_;
  int next_id_ = 0;
};

bool relay_connected(const json& status) {
  return status.value("relayConnected", false);
}

class SessionEndToEnd : public ::testing::Test {
 protected:
  SessionEndToEnd()
      : home_(fs::temp_directory_path() /
              ("sorvel-session-e2e-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(home_);
    fs::create_directories(home_ / "data");
    std::ofstream(home_ / "api-key") << kApiKey << "\n";

    dev::DevServiceOptions options;
    options.api_key = kApiKey;
    options.ping_interval = std::chrono::milliseconds(0);
    options.log = [](std::string_view) {};
    auto started = dev::DevService::start(
        runtime.executor(), *dev::parse_service_config(json::parse(kAccounts)).config, options);
    if (!started) throw std::runtime_error("cannot start the local service: " + started.error);
    service = std::move(started.service);
    backend = "ws://localhost:" + std::to_string(service->port());
  }
  ~SessionEndToEnd() override {
    agent.reset();
    service->stop();
    runtime.shutdown();
    fs::remove_all(home_);
  }

  // The page's first steps: point the agent at the local service, signed out.
  void start_agent(bool no_bus = false) {
    agent.emplace(home_, home_ / "api-key", no_bus);
    json settings = json::parse(R"({"obsHost":"localhost","obsPort":4455,"obsPassword":"",
        "sorvelBackendUrl":"","accessToken":"","refreshToken":"","launchOnStartup":false})");
    settings["sorvelBackendUrl"] = backend;
    auto saved = agent->call("save_settings", {{"settings", settings}});
    // With no keyring the backend setting still applies, for this run.
    if (!no_bus) {
      ASSERT_EQ(saved, json::parse(R"({"id":1,"ok":null})"));
    }
  }

  std::size_t connected_agents() { return service->agents()["agents"].size(); }

  std::string settings_file() {
    std::ifstream in(home_ / "data" / "com.sorvel.agent" / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path home_;
  test::AsyncRuntime runtime;
  std::unique_ptr<dev::DevService> service;
  std::string backend;
  std::optional<HeadlessAgent> agent;
};

TEST_F(SessionEndToEnd, SignInConnectsTheRelayWithTheNewToken) {
  start_agent();
  EXPECT_EQ(connected_agents(), 0u);

  auto answer = agent->call("login", {{"email", "demo@sorvel.dev"}, {"password", "demo-password"}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  std::string access = answer["ok"]["accessToken"];
  std::string refresh = answer["ok"]["refreshToken"];
  EXPECT_TRUE(service->rest().validate_access_token(access));
  EXPECT_FALSE(refresh.empty());

  ASSERT_TRUE(agent->wait_for_event("status-update", relay_connected)) << agent->output();
  ASSERT_TRUE(test::eventually([&] { return connected_agents() == 1; }));
  EXPECT_EQ(service->agents()["agents"][0]["username"], "demo");

  auto settings = agent->call("get_settings")["ok"];
  EXPECT_EQ(settings["accessToken"], access);
  EXPECT_EQ(settings["refreshToken"], refresh);
  std::string file = settings_file();
  EXPECT_NE(file.find("\"accessToken\": \"\""), std::string::npos) << file;
  EXPECT_EQ(file.find(access), std::string::npos);
  EXPECT_EQ(file.find(refresh), std::string::npos);

  // The log names the e-mail address and the address, and nothing secret.
  std::string out = agent->output();
  EXPECT_NE(out.find("[IPC] login attempt { email: demo@sorvel.dev, url: http://localhost:" +
                     std::to_string(service->port()) + "/user/auth/login }"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[IPC] login response { status: 200 OK, hasToken: true }"), std::string::npos);
  EXPECT_NE(out.find("[IPC] connecting relay to " + backend + "\n"), std::string::npos);
  std::string diagnostics;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[", 0) == 0) diagnostics += line + "\n";
  }
  for (const std::string& secret :
       {std::string("demo-password"), access, refresh, std::string(kApiKey)}) {
    EXPECT_EQ(diagnostics.find(secret), std::string::npos) << diagnostics;
  }
}

TEST_F(SessionEndToEnd, RelayClosedWith1008IsMendedByTheAgentItself) {
  start_agent();
  auto signed_in =
      agent->call("login", {{"email", "demo@sorvel.dev"}, {"password", "demo-password"}});
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  std::string old_access = signed_in["ok"]["accessToken"];
  ASSERT_TRUE(agent->wait_for_event("status-update", relay_connected)) << agent->output();
  ASSERT_TRUE(test::eventually([&] { return connected_agents() == 1; }));
  std::size_t since = agent->mark();

  // The access token runs out and the service closes the relay with 1008.
  ASSERT_TRUE(service->rest().expire_access_token(old_access));
  ASSERT_EQ(service->close_agents(1008), 1u);
  auto error = agent->wait_for_event("relay-error");
  ASSERT_TRUE(error) << agent->output();
  EXPECT_EQ(error->at("payload"), json::parse(R"({"code":1008,"reason":"auth_failed"})"));
  ASSERT_TRUE(test::eventually([&] { return connected_agents() == 0; }));

  // Nobody asks: the agent renews on its own.
  auto updated = agent->wait_for_event("settings-updated");
  ASSERT_TRUE(updated) << agent->output();
  std::string access = updated->at("payload")["accessToken"];
  std::string refresh = updated->at("payload")["refreshToken"];
  EXPECT_NE(access, old_access);
  EXPECT_NE(refresh, std::string(signed_in["ok"]["refreshToken"]));
  EXPECT_TRUE(service->rest().validate_access_token(access));

  // The old token is refused by now, so a connected agent holds the rotated one.
  ASSERT_TRUE(agent->wait_for_event("status-update", relay_connected)) << agent->output();
  ASSERT_TRUE(test::eventually([&] { return connected_agents() == 1; }));
  EXPECT_FALSE(service->rest().validate_access_token(old_access));
  auto settings = agent->call("get_settings")["ok"];
  EXPECT_EQ(settings["accessToken"], access);
  EXPECT_EQ(settings["refreshToken"], refresh);
  EXPECT_EQ(agent->output(since).find("[IPC]"), std::string::npos)
      << "a renewal writes no log line";
  // A page asking right after gets the fresh pair as it is: nothing rotates twice.
  auto refreshed = agent->call("refresh_session");
  ASSERT_TRUE(refreshed.contains("ok") && refreshed["ok"].is_null()) << refreshed.dump();
  EXPECT_EQ(agent->call("get_settings")["ok"]["accessToken"], access);
}

// No keyring on this computer: the sign-in works for this run, the answer says in words the page
// recognises why it will not outlive it, and no token lands in the file instead.
TEST_F(SessionEndToEnd, WithNoKeyringTheSignInWorksForThisRunAndNothingIsWrittenInClear) {
  start_agent(/*no_bus=*/true);
  EXPECT_EQ(agent->call("keyring_status")["ok"], json::parse(R"({"available":false})"));
  auto answer = agent->call("login", {{"email", "demo@sorvel.dev"}, {"password", "demo-password"}});
  EXPECT_EQ(answer.value("error", ""),
            "The sign-in could not be stored: credential store: this computer has no keyring");
  ASSERT_TRUE(agent->wait_for_event("status-update", relay_connected)) << agent->output();
  ASSERT_TRUE(test::eventually([&] { return connected_agents() == 1; }));
  auto settings = agent->call("get_settings")["ok"];
  const std::string access = settings["accessToken"];
  EXPECT_TRUE(service->rest().validate_access_token(access));
  const std::string file = settings_file();
  EXPECT_NE(file.find("\"accessToken\": \"\""), std::string::npos) << file;
  EXPECT_EQ(file.find(access), std::string::npos);
}

// Sign-out takes effect in the agent itself: the tokens are gone and the relay is down when the
// command answers, and the service revokes the token afterwards.
TEST_F(SessionEndToEnd, LogoutSignsOutAtOnceAndDisconnects) {
  start_agent();
  auto signed_in =
      agent->call("login", {{"email", "demo@sorvel.dev"}, {"password", "demo-password"}});
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  std::string access = signed_in["ok"]["accessToken"];
  ASSERT_TRUE(agent->wait_for_event("status-update", relay_connected)) << agent->output();

  auto answer = agent->call("logout");
  ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_null()) << answer.dump();
  auto settings = agent->call("get_settings")["ok"];
  EXPECT_EQ(settings["accessToken"], "");
  EXPECT_EQ(settings["refreshToken"], "");
  ASSERT_TRUE(agent->wait_for_event("status-update", [](const json& s) {
    return !relay_connected(s);
  })) << agent->output();
  ASSERT_TRUE(test::eventually([&] { return connected_agents() == 0; }));
  ASSERT_TRUE(test::eventually([&] { return !service->rest().validate_access_token(access); }));
}

}  // namespace
}  // namespace sorvel::session
