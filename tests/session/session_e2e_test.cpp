// The session commands end to end: sorvel-agent-headless (the agent without its window) driven
// like the page drives it, against the local service with its relay endpoint. Signing in makes
// the relay connect with the new token; a relay closed with 1008 is mended by refresh_session,
// after which the agent reconnects with the rotated token.

#include "dev_service/dev_service.hpp"
#include "support/async_test.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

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

// sorvel-agent-headless with a pipe to its standard input and one from its standard output;
// standard error goes to a file. Lines of output are collected by a thread of their own.
class HeadlessAgent {
 public:
  HeadlessAgent(const fs::path& home, const fs::path& api_key_file) {
    signal(SIGPIPE, SIG_IGN);  // an agent that died fails the test instead of killing it
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (home / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);

    // The agent keeps its settings under XDG_DATA_HOME; everything else is inherited (the
    // session bus of the credential store among it).
    std::vector<std::string> env{"XDG_DATA_HOME=" + (home / "data").string()};
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = SORVEL_HEADLESS_EXE, flag = "--api-key-file", key = api_key_file.string();
    char* argv[] = {exe.data(), flag.data(), key.data(), nullptr};
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }

  ~HeadlessAgent() {
    if (stdin_ >= 0) close(stdin_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reader_.join();
    close(stdout_);
  }

  // Sends one command and waits for its answer line.
  json call(const std::string& cmd, json args = json::object()) {
    int id = ++next_id_;
    std::string line = json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    if (write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot write to the agent");
    }
    auto answer = wait_for_json([&](const json& j) { return j.contains("id") && j["id"] == id; });
    if (!answer) throw std::runtime_error("no answer to " + cmd);
    return *answer;
  }

  // Waits for an output line that is JSON and matches; earlier lines stay available.
  std::optional<json> wait_for_json(const std::function<bool(const json&)>& match) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    changed_.wait_for(lock, kBound, [&] {
      for (std::size_t i = scanned_from_; i < lines_.size(); ++i) {
        auto j = json::parse(lines_[i], nullptr, false);
        if (!j.is_discarded() && match(j)) {
          found = j;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

  std::optional<json> wait_for_event(const std::string& name,
                                     const std::function<bool(const json&)>& match = nullptr) {
    return wait_for_json([&](const json& j) {
      return j.value("event", "") == name && (!match || match(j["payload"]));
    });
  }

  // Later waits see only what comes after this point.
  void forget_output() {
    std::lock_guard lock(mutex_);
    scanned_from_ = lines_.size();
  }

  // Every output line, or only those after forget_output().
  std::string output(bool since_forget = false) {
    std::lock_guard lock(mutex_);
    std::string all;
    for (std::size_t i = since_forget ? scanned_from_ : 0; i < lines_.size(); ++i) {
      all += lines_[i] + "\n";
    }
    return all;
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(stdout_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto pos = pending.find('\n'); pos != std::string::npos; pos = pending.find('\n')) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, pos));
        pending.erase(0, pos + 1);
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int next_id_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t scanned_from_ = 0;
  bool closed_ = false;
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
  void start_agent() {
    agent.emplace(home_, home_ / "api-key");
    json settings = json::parse(R"({"obsHost":"localhost","obsPort":4455,"obsPassword":"",
        "sorvelBackendUrl":"","accessToken":"","refreshToken":"","launchOnStartup":false})");
    settings["sorvelBackendUrl"] = backend;
    ASSERT_EQ(agent->call("save_settings", {{"settings", settings}}),
              json::parse(R"({"id":1,"ok":null})"));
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

TEST_F(SessionEndToEnd, RelayClosedWith1008IsMendedByRefreshSession) {
  start_agent();
  auto signed_in =
      agent->call("login", {{"email", "demo@sorvel.dev"}, {"password", "demo-password"}});
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  std::string old_access = signed_in["ok"]["accessToken"];
  ASSERT_TRUE(agent->wait_for_event("status-update", relay_connected)) << agent->output();
  ASSERT_TRUE(test::eventually([&] { return connected_agents() == 1; }));
  agent->forget_output();

  // The access token runs out and the service closes the relay with 1008.
  ASSERT_TRUE(service->rest().expire_access_token(old_access));
  ASSERT_EQ(service->close_agents(1008), 1u);
  auto error = agent->wait_for_event("relay-error");
  ASSERT_TRUE(error) << agent->output();
  EXPECT_EQ(error->at("payload"), json::parse(R"({"code":1008,"reason":"auth_failed"})"));
  ASSERT_TRUE(test::eventually([&] { return connected_agents() == 0; }));

  // What the page does on 1008.
  auto refreshed = agent->call("refresh_session");
  ASSERT_TRUE(refreshed.contains("ok") && refreshed["ok"].is_null()) << refreshed.dump();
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
  EXPECT_EQ(agent->output(true).find("[IPC]"), std::string::npos)
      << "refresh_session writes no log line";
}

}  // namespace
}  // namespace sorvel::session
