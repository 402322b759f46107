#pragma once
// The agent's whole job, headless: the local service in this process and the
// sorvel-agent-headless program with a private home, signed in and connected to an OBS.

#include "bench/child_process.hpp"
#include "bench/obs_ws_client.hpp"
#include "dev_service/dev_service.hpp"
#include "relay_client/relay_harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>

namespace sorvel::relay::testing {

inline constexpr const char* kAccounts = R"({"users": [
  {"uuid": "u-demo", "username": "demo", "email": "demo@sorvel.dev", "password": "demo-password"}]})";

// The service in this process, the agent as its own program with a private home.
class AgentStack {
  using json = nlohmann::json;

 public:
  // `command`: how the agent is started, when not as the plain program (a wrapper that sets
  // its limits, options of its own).
  explicit AgentStack(Runtime& runtime, std::vector<std::string> command = {}) : runtime_(runtime) {
    dev::DevServiceOptions options;
    options.server.port = 0;
    options.log = [](std::string_view) {};
    auto started = dev::DevService::start(runtime.executor(),
                                          *dev::parse_service_config(json::parse(kAccounts)).config,
                                          std::move(options));
    if (!started) throw std::runtime_error(started.error);
    service = std::move(started.service);

    home_ = std::filesystem::temp_directory_path() /
            ("sorvel-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(home_);
    if (command.empty()) command.push_back(SORVEL_AGENT_HEADLESS);
    const std::string program = command.front();
    command.erase(command.begin());
    agent = std::make_unique<bench::ChildProcess>(
        program, std::move(command),
        std::map<std::string, std::string>{{"XDG_DATA_HOME", (home_ / "data").string()},
                                           {"XDG_CONFIG_HOME", (home_ / "config").string()}});
  }
  ~AgentStack() {
    agent.reset();
    service->stop();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::string backend() const { return "ws://localhost:" + std::to_string(service->port()); }

  // Sends one command line and returns the answer line for it.
  std::optional<json> command(const std::string& cmd, json args) {
    const int id = next_id_++;
    agent->write_line(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    auto line = agent->wait_line([&](const std::string& l) { return l.rfind(prefix, 0) == 0; },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
    if (!line) return std::nullopt;
    return json::parse(*line);
  }

  bool saw_event(const std::string& name, const json& payload) {
    const std::string wanted = json{{"event", name}, {"payload", payload}}.dump();
    return agent
        ->wait_line([&](const std::string& l) { return l == wanted; },
                    std::chrono::duration_cast<std::chrono::milliseconds>(kBound))
        .has_value();
  }

  // Signs in through the agent (the relay follows) and connects it to OBS.
  void bring_up(const std::string& obs_host, int obs_port, const std::string& obs_password) {
    json settings = {{"obsHost", "localhost"},        {"obsPort", 4455},   {"obsPassword", ""},
                     {"sorvelBackendUrl", backend()}, {"accessToken", ""}, {"refreshToken", ""},
                     {"launchOnStartup", false}};
    auto saved = command("save_settings", {{"settings", settings}});
    ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? saved->dump() : "no answer");
    auto login = command("login", {{"email", "demo@sorvel.dev"}, {"password", "demo-password"}});
    ASSERT_TRUE(login && login->contains("ok")) << (login ? login->dump() : "no answer");
    ASSERT_TRUE(saw_event("relay-status", {{"connected", true}}));
    auto obs = command("connect_obs",
                       {{"host", obs_host}, {"port", obs_port}, {"password", obs_password}});
    ASSERT_TRUE(obs && obs->contains("ok")) << (obs ? obs->dump() : "no answer");
    ASSERT_TRUE(saw_event("obs-status", {{"connected", true}}));
  }

  std::shared_ptr<bench::ObsWsClient> dev_obs_client() {
    auto connected = runtime_.run(bench::ObsWsClient::connect(
        "ws://127.0.0.1:" + std::to_string(service->port()) + "/dev/obs", "", kBound));
    EXPECT_TRUE(connected.client) << connected.error;
    return connected.client;
  }

  std::optional<json> call(const std::shared_ptr<bench::ObsWsClient>& client, std::string type,
                           std::optional<json> data = std::nullopt) {
    return runtime_.run(client->call(std::move(type), std::move(data), kBound));
  }

  // The agent's data folder (settings.json, remote-control.json).
  std::filesystem::path data_dir() const { return home_ / "data" / "com.sorvel.agent"; }

  std::unique_ptr<dev::DevService> service;
  std::unique_ptr<bench::ChildProcess> agent;

 private:
  Runtime& runtime_;
  std::filesystem::path home_;
  int next_id_ = 1;
  static inline int counter_ = 0;
};

}  // namespace sorvel::relay::testing
