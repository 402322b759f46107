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
#include <iostream>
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

// What the service sends OBS, and OBS's answer, arrive equal in value and kind however they are
// written: escapes, text in any script, numbers of every kind, and strings of megabytes.
TEST(AgentEndToEnd, RelayedDataKeepsEscapesUnicodeNumbersAndLargeStrings) {
  Runtime runtime;
  test::FakeObs obs(runtime.executor(), {});
  AgentStack stack(runtime);
  stack.bring_up("127.0.0.1", obs.port(), "");
  auto client = stack.dev_obs_client();
  ASSERT_TRUE(client);

  std::string large;
  for (std::size_t i = 0; i < 3 * 1024 * 1024; ++i) {
    large +=
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7 + i / 64) % 64];
  }
  std::string large_mixed = large.substr(0, 512 * 1024);
  for (std::size_t i = 100; i + 4 < large_mixed.size(); i += 1000) {
    large_mixed.replace(i, 4, (i / 1000) % 2 ? "\xe2\x82\xac\"" : "\\\n\x01\xc3\xa9");
  }
  const json data = {
      {"escapes", "quote \" backslash \\ slash / \b \f \n \r \t \x01 \x1f \x7f"},
      {"scripts", "Scène 2 · 中文 · русский · 😀 · \xf4\x8f\xbf\xbf"},
      {"numbers",
       {0, -0, json::parse("-0"), 18446744073709551615ull, -9223372036854775807 - 1, 0.1, -2.5e-300,
        1.7976931348623157e308, 123456789.125}},
      {"kinds", {nullptr, true, false, json::object(), json::array()}},
      {"keys", {{"", 1}, {"k\"e\\y\n", 2}, {"é", 3}}},
      {"large", large},
      {"large_mixed", large_mixed},
  };
  auto echo = stack.call(client, "Echo", data);
  ASSERT_TRUE(echo);
  ASSERT_TRUE(echo->contains("responseData")) << echo->dump().substr(0, 300);
  const json& back = (*echo)["responseData"];
  EXPECT_EQ(back, data);
  EXPECT_EQ(back.dump(), data.dump());  // kinds too: 0 is not 0.0, -0 stays an integer
}

// One answer of OBS of 60 MiB of "[{},{},…]" (twenty million values) took the agent from 15 MB
// to 2 GB and held both links for half a minute: now its request fails at once, and the agent
// answers its commands and relays the next request.
TEST(AgentEndToEnd, AnAnswerTooLargeToReadFailsItsRequestAndTheAgentGoesOn) {
  Runtime runtime;
  test::FakeObsOptions obs_options;
  obs_options.answer_text = [](const json& request) -> std::optional<std::string> {
    const json& d = member(request, "d");
    if (member(d, "requestType") != "GetHugeList") return std::nullopt;
    std::string text = R"({"d":{"requestId":)" + member(d, "requestId").dump() +
                       R"(,"requestStatus":{"code":100,"result":true},)"
                       R"("requestType":"GetHugeList","responseData":{"items":[{})";
    const std::size_t size = 60 * 1024 * 1024;
    text.reserve(size + 64);
    while (text.size() < size) text += ",{}";
    text += "]}},\"op\":7}";
    return text;
  };
  test::FakeObs obs(runtime.executor(), obs_options);
  AgentStack stack(runtime);
  stack.bring_up("127.0.0.1", obs.port(), "");
  auto client = stack.dev_obs_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(stack.call(client, "GetVersion"));
  const auto before = stack.agent->usage();
  ASSERT_TRUE(before);

  auto huge = stack.call(client, "GetHugeList");
  ASSERT_TRUE(huge);
  EXPECT_EQ((*huge)["requestStatus"]["result"], false);
  EXPECT_EQ((*huge)["requestStatus"]["code"], 702);
  auto settings = stack.command("get_settings", json::object());
  ASSERT_TRUE(settings && settings->contains("ok")) << (settings ? settings->dump() : "none");
  auto version = stack.call(client, "GetVersion");
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["requestStatus"]["result"], true);

  const auto after = stack.agent->usage();
  ASSERT_TRUE(after);
  // The frame is still read whole (the socket's buffer and the text), never its values: parsed
  // they took over 30 times the frame. The sanitizers' shadow memory and quarantine multiply it.
#if defined(__SANITIZE_THREAD__)
  constexpr long kFramesOfMemory = 25;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr long kFramesOfMemory = 10;
#else
  constexpr long kFramesOfMemory = 5;
#endif
  const long grown_mb = (after->peak_rss_kb - before->peak_rss_kb) / 1024;
  std::cout << "agent peak RSS " << before->peak_rss_kb / 1024 << " MB before, "
            << after->peak_rss_kb / 1024 << " MB after\n";
  EXPECT_LT(grown_mb, kFramesOfMemory * 60);
}

}  // namespace
}  // namespace sorvel::relay::testing
