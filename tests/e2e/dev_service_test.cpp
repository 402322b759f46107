// The local service with the agent's real relay client: the relay endpoint's checks and
// controls, and "/dev/obs" carrying obs-websocket requests over the relay and back. The OBS
// side of the agent is played by the test through the agent's channels.

#include "dev_service/dev_service.hpp"
#include "bench/obs_ws_client.hpp"
#include "relay_client/relay_harness.hpp"

#include <gtest/gtest.h>

namespace sorvel::relay::testing {
namespace {

using bench::ObsWsClient;
using nlohmann::json;

// "demo" carries fixed tokens, so a test can connect with "soak-access" without calling login()
// first. The 900 s lifetime keeps issued tokens valid for the length of a test; the expiry test
// passes its own config.
const char* kAccounts = R"({
  "access_token_lifetime_seconds": 900,
  "users": [
    {"uuid": "u-demo", "username": "demo", "email": "demo@sorvel.dev", "password": "pw",
     "subscription_status": "active", "fixed_access_token": "soak-access",
     "fixed_refresh_token": "soak-refresh"},
    {"uuid": "u-alice", "username": "alice", "email": "alice@sorvel.dev", "password": "pw2"}
  ]
})";

json status(bool connected) {
  return json{{"connected", connected}};
}

// Polls every 5 ms on the calling thread. The condition is tried before the deadline is looked at,
// so one that already holds returns without sleeping. A timeout only returns false, so callers
// must assert the result.
bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kBound;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

dev::ServiceConfig accounts(const char* text = kAccounts) {
  auto parsed = dev::parse_service_config(json::parse(text));
  EXPECT_TRUE(parsed.config) << parsed.error;
  return *parsed.config;
}

class DevServiceTest : public ::testing::Test {
 protected:
  // The service logs into service_log from the runtime's threads: stop them first.
  ~DevServiceTest() override { runtime.shutdown(); }

  // Port 0 lets the system pick a free port, which backend() and dev_obs() read back from the
  // service. The caller's port and log are overwritten, so a test that needs a given port has to
  // start the service itself.
  void start(dev::DevServiceOptions options = {}, dev::ServiceConfig config = accounts()) {
    options.server.port = 0;
    options.log = [this](std::string_view line) { service_log.push(std::string(line)); };
    // Ten seconds is taken to mean that the test chose no timeout and becomes 2 s; another value,
    // such as 300 ms, is kept.
    if (options.request_timeout == std::chrono::seconds(10)) options.request_timeout = 2s;
    auto started =
        dev::DevService::start(runtime.executor(), std::move(config), std::move(options));
    ASSERT_TRUE(started) << started.error;
    service = std::move(started.service);
  }

  std::string backend() const { return "ws://localhost:" + std::to_string(service->port()); }
  // `query` is appended as it stands, so it must bring its own "?".
  std::string dev_obs(const std::string& query = "") const {
    return "ws://127.0.0.1:" + std::to_string(service->port()) + "/dev/obs" + query;
  }

  // Hands the request straight to the service's REST handler, with no HTTP connection. The status
  // is checked with EXPECT because gtest's ASSERT macros need a function returning void.
  std::string login(const std::string& email = "demo@sorvel.dev",
                    const std::string& password = "pw") {
    dev::RestRequest request{"POST",
                             "/user/auth/login",
                             {{"Content-Type", "application/json"}},
                             json{{"email", email}, {"password", password}}.dump()};
    auto answer = service->rest().handle(request);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return json::parse(answer.body).value("access_token", "");
  }

  // The agent announces the connection once its handshake is done; the service lists it a
  // moment later, when its side of the connection starts.
  void wait_connected(AgentSide& agent, std::size_t agents = 1) {
    // The recorder counts from the agent's start, so an earlier connection also meets this first
    // wait. Tests that reconnect the same agent therefore wait for a higher count instead.
    // `agents` is the total the service should list, not the number added.
    ASSERT_GE(agent.recorder.wait_for(event("relay-status", status(true))).size(), 1u);
    ASSERT_TRUE(wait_until([&] { return service->agents()["agents"].size() == agents; }));
  }

  std::shared_ptr<ObsWsClient> obs_client(const std::string& url) {
    auto connected = runtime.run(ObsWsClient::connect(url, "", kBound));
    EXPECT_TRUE(connected.client) << connected.error;
    return connected.client;
  }

  // Blocks the test thread until the call is over, so when the OBS side has to answer, it must do
  // so from another thread.
  std::optional<json> call(const std::shared_ptr<ObsWsClient>& client, std::string type,
                           std::optional<json> data = std::nullopt) {
    return runtime.run(client->call(std::move(type), std::move(data), kBound));
  }

  // Declared before the service so that it is destroyed after it: the service runs on this
  // runtime's executor.
  Runtime runtime;
  std::unique_ptr<dev::DevService> service;
  // Declared last and so destroyed first, while the service and runtime objects still exist. That
  // is why the destructor shuts the runtime down by hand.
  BlockingQueue<std::string> service_log;
};

TEST_F(DevServiceTest, RelayAcceptsKnownTokensAndRefusesOthersWith403) {
  start();
  {
    AgentSide agent(runtime);
    agent.connect(backend(), "not-a-token");
    // 403 is the HTTP status of a refused WebSocket handshake, not a close code. Waiting for two
    // such events shows that the agent tried again after the first.
    EXPECT_EQ(
        agent.recorder
            .wait_for(event("relay-error", json{{"code", 403}, {"reason", "unauthorized"}}), 2)
            .size(),
        2u);  // and it keeps trying
  }
  AgentSide agent(runtime);
  agent.connect(backend(), login());
  wait_connected(agent);
  auto agents = service->agents()["agents"];
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["username"], "demo");
  EXPECT_EQ(agents[0]["agentVersion"], "1.0.2");
}

TEST_F(DevServiceTest, ApiKeyIsCheckedWhenConfigured) {
  dev::DevServiceOptions options;
  options.api_key = "install-key";
  start(options);
  // The token is one the service accepts, so only the key can cause the refusal. This agent stays
  // alive while the second connects, and wait_connected() below still expects exactly one agent in
  // the list.
  AgentSide wrong(runtime);
  wrong.connect(backend(), "soak-access", "other-key");
  EXPECT_EQ(
      wrong.recorder.wait_for(event("relay-error", json{{"code", 403}, {"reason", "unauthorized"}}))
          .size(),
      1u);
  AgentSide right(runtime);
  right.connect(backend(), "soak-access", "install-key");
  wait_connected(right);
}

TEST_F(DevServiceTest, FixedTokensSurviveARestart) {
  start();
  AgentSide agent(runtime);
  agent.connect(backend(), "soak-access");
  wait_connected(agent);
  // Read before the stop and reused below, because the agent goes on trying the same URL.
  const auto port = service->port();
  service->stop();
  EXPECT_EQ(agent.recorder.wait_for(event("relay-status", status(false))).size(), 1u);

  // The fixture's start() would replace the port with 0, so the second service is started
  // directly. It knows the token because both services get it from the same config.
  dev::DevServiceOptions options;
  options.server.port = port;
  options.log = [](std::string_view) {};
  dev::DevService::Started restarted;
  ASSERT_TRUE(wait_until([&] {  // the old listeners close asynchronously
    // An attempt can fail while the old port is still held, so the options are copied and the
    // accounts parsed anew for each try.
    restarted = dev::DevService::start(runtime.executor(), accounts(), options);
    return bool(restarted);
  })) << restarted.error;
  // The agent's own back-off brings it back with the same token.
  EXPECT_EQ(agent.recorder.wait_for(event("relay-status", status(true)), 2).size(), 2u);
  restarted->stop();
}

TEST_F(DevServiceTest, DevObsCarriesRequestsThroughTheAgentAndBack) {
  start();
  AgentSide agent(runtime);
  agent.connect(backend(), login());
  wait_connected(agent);
  auto client = obs_client(dev_obs());
  ASSERT_TRUE(client);

  // The OBS side of the agent answers each request it is handed.
  std::thread obs([&] {
    // One round for each of the three calls below. If a request doesn't come, the thread ends
    // early, so that join() can return.
    for (int i = 0; i < 3; ++i) {
      auto request = agent.next_obs_request();
      if (!request || !request->correlation_id) return;
      if (request->request_type == "GetVersion") {
        agent.respond({*request->correlation_id, json{{"obsVersion", "29.0.2"}}, std::nullopt});
      } else if (request->request_type == "Echo") {
        agent.respond(
            {*request->correlation_id, request->request_data.value_or(nullptr), std::nullopt});
      } else {
        agent.respond({*request->correlation_id, nullptr,
                       json{{"code", 204}, {"comment", "unknown request"}, {"result", false}}});
      }
    }
  });
  auto version = call(client, "GetVersion");
  // The non-ASCII letter checks that UTF-8 text survives the way to the agent and back.
  auto echo = call(client, "Echo", json{{"text", "héllo"}});
  auto refused = call(client, "NoSuchRequest");
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  obs.join();

  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["requestType"], "GetVersion");
  // The agent gave only a result and no status; code 100 is added on the way back. For the refused
  // request, the agent's error object becomes the status unchanged.
  EXPECT_EQ((*version)["requestStatus"], (json{{"code", 100}, {"result", true}}));
  EXPECT_EQ((*version)["responseData"], (json{{"obsVersion", "29.0.2"}}));
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["responseData"], (json{{"text", "héllo"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["requestStatus"],
            (json{{"code", 204}, {"comment", "unknown request"}, {"result", false}}));
  EXPECT_FALSE(refused->contains("responseData"));
}

TEST_F(DevServiceTest, EveryRequestGetsAFreshCorrelationId) {
  start();
  AgentSide agent(runtime);
  agent.connect(backend(), login());
  wait_connected(agent);
  auto client = obs_client(dev_obs());
  ASSERT_TRUE(client);
  // Filled only by the OBS thread and read after join(), so it needs no lock. A repeated id would
  // leave fewer than four entries.
  std::set<std::string> ids;
  std::thread obs([&] {
    for (int i = 0; i < 4; ++i) {
      auto request = agent.next_obs_request();
      if (!request || !request->correlation_id) return;
      ids.insert(*request->correlation_id);
      agent.respond({*request->correlation_id, nullptr, std::nullopt});
    }
  });
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(call(client, "GetVersion"));
  obs.join();
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(DevServiceTest, UnansweredRequestsFailAfterTheTimeoutAndWithoutAnAgentAtOnce) {
  dev::DevServiceOptions options;
  options.request_timeout = 300ms;
  start(options);
  auto client = obs_client(dev_obs());
  ASSERT_TRUE(client);
  auto lonely = call(client, "GetVersion");
  ASSERT_TRUE(lonely);
  EXPECT_EQ((*lonely)["requestStatus"]["result"], false);
  // The code tells the two failures apart: 207 when no agent is connected, 205 when one is
  // connected but gives no answer within the 300 ms.
  EXPECT_EQ((*lonely)["requestStatus"]["code"], 207);

  AgentSide agent(runtime);
  agent.connect(backend(), login());
  wait_connected(agent);
  auto unanswered = call(client, "GetVersion");  // the OBS side never answers
  ASSERT_TRUE(unanswered);
  EXPECT_EQ((*unanswered)["requestStatus"]["result"], false);
  EXPECT_EQ((*unanswered)["requestStatus"]["code"], 205);
  EXPECT_TRUE(agent.next_obs_request());  // it did reach the agent
}

TEST_F(DevServiceTest, ObsClientsMustIdentifyAndSpeakJson) {
  start();
  struct Case {
    std::string first;
    std::uint16_t close_code;
  };
  // In order: a request (op 6) sent before Identify, text that isn't JSON, and an Identify (op 1)
  // asking for RPC version 9 where the service's Hello offers 1.
  const std::vector<Case> cases = {
      {R"({"op":6,"d":{"requestType":"GetVersion","requestId":"1"}})", 4007},
      {"not json", 4002},
      {R"({"op":1,"d":{"rpcVersion":9}})", 4010},
  };
  for (const auto& c : cases) {
    // A bare WebSocket lets the test choose the first message itself. Each case needs a new
    // connection because the service closes it after that message.
    auto result = runtime.run(net::ws_connect(dev_obs()));
    ASSERT_TRUE(result) << result.error_text;
    auto hello = runtime.run(result.connection->read());
    // Compared as raw text, so key order and spacing count too.
    EXPECT_EQ(hello.data, R"({"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1},"op":0})");
    std::string first = c.first;
    runtime.run(result.connection->write_text(std::move(first)));
    auto frame = runtime.run(result.connection->read());
    EXPECT_EQ(frame.kind, net::Frame::Kind::close) << c.first;
    EXPECT_EQ(frame.close_code, c.close_code) << c.first;
  }
}

TEST_F(DevServiceTest, AdminClosesWithRefusingCodesAndSendsVersionNotices) {
  start();
  AgentSide agent(runtime);
  agent.connect(backend(), login());
  wait_connected(agent);

  EXPECT_EQ(
      service->send_to_agents(
          R"({"type":"version_available","latest_version":"1.1.0","windows_download_link":"https://w"})"),
      1u);
  // The notice has no macOS link, and the agent reports the absent field as an empty string.
  EXPECT_EQ(agent.recorder
                .wait_for(event("version-available", json{{"latest_version", "1.1.0"},
                                                          {"macos_download_link", ""},
                                                          {"windows_download_link", "https://w"}}))
                .size(),
            1u);

  // Counts connections so far, since the recorder's totals are cumulative. In the first round one
  // "false" is expected, then the reconnect raises the count to 2; the second round expects two
  // "false" events, and so on.
  std::size_t connects = 1;
  for (auto [code, reason] : {std::pair{4000, "version_too_old"},
                              std::pair{4001, "version_blocked"}, std::pair{1008, "auth_failed"}}) {
    // The agent announces a connection before the service lists it. Closing too early after a
    // reconnect would find no agent and return 0.
    ASSERT_TRUE(wait_until([&] { return service->agents()["agents"].size() == 1; }));
    EXPECT_EQ(service->close_agents(static_cast<std::uint16_t>(code)), 1u);
    // Only the code is passed to close_agents(), and the agent's event carries the matching
    // reason. Each code occurs once in the loop, so one event is expected each time.
    EXPECT_EQ(
        agent.recorder.wait_for(event("relay-error", json{{"code", code}, {"reason", reason}}))
            .size(),
        1u);
    EXPECT_EQ(agent.recorder.wait_for(event("relay-status", status(false)), connects).size(),
              connects);
    agent.connect(backend(), login());  // idle until told again
    ++connects;
    EXPECT_EQ(agent.recorder.wait_for(event("relay-status", status(true)), connects).size(),
              connects);
  }
}

TEST_F(DevServiceTest, PingsAndTheObsStateReachTheService) {
  dev::DevServiceOptions options;
  options.ping_interval = 100ms;
  start(options);
  AgentSide agent(runtime);
  agent.command(relay_cmd::ObsStatus{"connected"});
  agent.connect(backend(), login());
  wait_connected(agent);
  // The agent tells the service the OBS state it was told while not connected.
  EXPECT_TRUE(wait_until([&] {
    // The entry can be listed before its OBS state arrives, so both are polled together; the size
    // is checked first because agents[0] needs an entry.
    auto agents = service->agents()["agents"];
    return agents.size() == 1 && agents[0]["obsStatus"] == "connected";
  }));

  // A raw client on the relay sees the service's JSON pings.
  net::WsConnectOptions raw;
  raw.headers = {{"Authorization", "Bearer soak-access"}};
  auto result = runtime.run(net::ws_connect(backend() + "/user/obs-agent/relay", raw));
  ASSERT_TRUE(result) << result.error_text;
  auto frame = runtime.run(result.connection->read());
  EXPECT_EQ(frame.data, R"({"type":"ping"})");
}

TEST_F(DevServiceTest, AnExpiredTokenIsClosedWith1008) {
  dev::DevServiceOptions options;
  // The service notices an expired token at its ping interval, so a short one makes the close
  // follow soon after the 1 s lifetime ends.
  options.ping_interval = 100ms;
  start(options, accounts(R"({"access_token_lifetime_seconds": 1,
      "users": [{"uuid": "u", "username": "demo", "email": "demo@sorvel.dev", "password": "pw"}]})"));
  AgentSide agent(runtime);
  agent.connect(backend(), login());
  wait_connected(agent);
  // No close_agents() call here: the service closes the connection on its own, and the agent
  // reports it just as it does an admin's 1008.
  EXPECT_EQ(
      agent.recorder.wait_for(event("relay-error", json{{"code", 1008}, {"reason", "auth_failed"}}))
          .size(),
      1u);
}

}  // namespace
}  // namespace sorvel::relay::testing
