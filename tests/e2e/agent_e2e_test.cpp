// The agent's whole job, headless, against our fake OBS: a request sent to the service's
// "/dev/obs" reaches OBS through the sorvel-agent-headless program and OBS's answer comes back.

#include "e2e/agent_stack.hpp"
#include "support/fake_obs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sorvel::relay::testing {
namespace {

using nlohmann::json;

TEST(AgentEndToEnd, RequestsTravelServiceAgentObsAndBack) {
  Runtime runtime;
  test::FakeObsOptions obs_options;
  obs_options.password = "obs-secret";
  test::FakeObs obs(runtime.executor(), obs_options);
  AgentStack stack(runtime);
  stack.bring_up("127.0.0.1", obs.port(), "obs-secret");

  auto client = stack.dev_obs_client();
  ASSERT_TRUE(client);
  auto version = stack.call(client, "GetVersion");
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["requestStatus"]["result"], true);
  EXPECT_TRUE((*version)["responseData"].contains("obsVersion")) << version->dump();

  auto echo = stack.call(client, "Echo", json{{"sceneName", "Scène 2"}, {"n", 7}});
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["responseData"], (json{{"n", 7}, {"sceneName", "Scène 2"}}));

  // OBS's refusal reaches the service as a refusal, not as an empty success.
  auto refused = stack.call(client, "NoSuchRequest");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["requestStatus"]["result"], false);
  EXPECT_EQ((*refused)["requestStatus"]["code"], 204);

  // The agent's log shows the road of a request.
  EXPECT_TRUE(stack.agent->wait_line(
      [](const std::string& l) {
        return l.rfind("[Relay] forwarding to OBS: Echo (correlationId=\"dev-", 0) == 0;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kBound)));
  EXPECT_TRUE(stack.agent->wait_line(
      [](const std::string& l) {
        return l.rfind("[Relay] sending OBS response for correlationId=dev-", 0) == 0;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kBound)));

  // The service knows OBS is connected: the agent reported it over the relay.
  auto agents = stack.service->agents()["agents"];
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["obsStatus"], "connected");
}

TEST(AgentEndToEnd, ManyRequestsInFlightAllComeBack) {
  Runtime runtime;
  test::FakeObsOptions obs_options;
  obs_options.reverse_batches = 8;  // OBS answers out of order
  test::FakeObs obs(runtime.executor(), obs_options);
  AgentStack stack(runtime);
  stack.bring_up("127.0.0.1", obs.port(), "");
  auto client = stack.dev_obs_client();
  ASSERT_TRUE(client);

  auto many = [](std::shared_ptr<bench::ObsWsClient> c) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<std::optional<json>>> answers;
    for (int i = 0; i < 64; ++i) {
      std::string type = "Echo";
      std::optional<json> data = json{{"i", i}};
      answers.push_back(
          asio::co_spawn(ex, c->call(std::move(type), std::move(data), kBound), asio::use_future));
    }
    int right = 0;
    for (int i = 0; i < 64; ++i) {
      while (answers[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer timer(ex, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      auto answer = answers[i].get();
      if (answer && (*answer)["responseData"] == json{{"i", i}}) ++right;
    }
    co_return right;
  };
  EXPECT_EQ(runtime.run(many(client)), 64);
}

// The soft and hard limits of open descriptors of a process, from /proc.
std::pair<std::string, std::string> descriptor_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Connections waiting in the accept queue of the listener on 127.0.0.1:port (/proc/net/tcp).
std::optional<unsigned long> accept_queue(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port)
      continue;
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(fds, {}));
}

TEST(AgentEndToEnd, AThousandIdleConnectionsToThePageLeaveTheRelayAndCommandsWorking) {
  // The usual soft and hard limit of 1,024 descriptors: the agent cannot raise it.
  Runtime runtime;
  test::FakeObs obs(runtime.executor(), {});
  AgentStack stack(
      runtime, {"/usr/bin/prlimit", "--nofile=1024:1024", SORVEL_AGENT_HEADLESS, "--settings-ui"});
  auto opened = stack.agent->wait_line(
      [](const std::string& l) { return l.rfind("[Settings] Open http://127.0.0.1:", 0) == 0; },
      std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
  ASSERT_TRUE(opened);
  const auto port = static_cast<std::uint16_t>(
      std::stoi(opened->substr(std::strlen("[Settings] Open http://127.0.0.1:"))));
  stack.bring_up("127.0.0.1", obs.port(), "");

  // Another local program holds a thousand connections open and says nothing. (This process
  // needs the descriptors for them.)
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 1100u) << "this test needs 1,100 descriptors";
  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(ioc);
    boost::system::error_code ec;
    idle.back().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
  }
  // The agent has taken them from its listener, or has no descriptor left to take one with.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (accept_queue(port).value_or(0) != 0 && open_descriptors(stack.agent->pid()) < 1024) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent took no connections";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Meanwhile the relay is dropped, and comes back; commands and requests are answered.
  ASSERT_EQ(stack.service->close_agents(1011), 1u);
  ASSERT_TRUE(stack.saw_event("relay-status", {{"connected", false}}));
  ASSERT_TRUE(stack.saw_event("relay-status", {{"connected", true}}));
  auto settings = stack.command("get_settings", json::object());
  ASSERT_TRUE(settings && settings->contains("ok")) << (settings ? settings->dump() : "no answer");
  // A save writes settings.json: one more descriptor.
  auto saved = stack.command("save_settings", {{"settings", (*settings)["ok"]}});
  ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? saved->dump() : "no answer");
  auto client = stack.dev_obs_client();
  ASSERT_TRUE(client);
  auto version = stack.call(client, "GetVersion");
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["requestStatus"]["result"], true);
  auto url = stack.command("settings_url", json::object());
  ASSERT_TRUE(url && url->contains("ok")) << (url ? url->dump() : "no answer");
}

TEST(AgentEndToEnd, TheAgentRaisesItsSoftDescriptorLimitToTheHardOne) {
  Runtime runtime;
  AgentStack stack(runtime, {"/usr/bin/prlimit", "--nofile=1024:4096", SORVEL_AGENT_HEADLESS});
  auto answer = stack.command("get_settings", json::object());
  ASSERT_TRUE(answer && answer->contains("ok"));
  EXPECT_EQ(descriptor_limits(stack.agent->pid()),
            (std::pair<std::string, std::string>{"4096", "4096"}));
}

}  // namespace
}  // namespace sorvel::relay::testing
