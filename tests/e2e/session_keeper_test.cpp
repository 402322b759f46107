// The session kept alive by the agent alone, with no page at all: the local service with short
// token lifetimes, the agent as setup builds it (with shortened renewal timing), our fake OBS,
// and requests sent to the service's "/dev/obs".

#include "app/agent.hpp"
#include "bench/obs_ws_client.hpp"
#include "dev_service/dev_service.hpp"
#include "obs_client/freezing_proxy.hpp"
#include "support/agent_call.hpp"
#include "support/async_test.hpp"
#include "support/fake_obs.hpp"
#include "support/memory_credential_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

namespace sorvel::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::kBound;

const std::string kApiKey = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";

// tells_lifetime: whether the service's answers carry "expires_in".
std::string accounts(int access_seconds, int refresh_seconds, bool tells_lifetime = true) {
  return R"({"access_token_lifetime_seconds": )" + std::to_string(access_seconds) +
         R"(, "refresh_token_lifetime_seconds": )" + std::to_string(refresh_seconds) +
         R"(, "tells_token_lifetime": )" + (tells_lifetime ? "true" : "false") +
         R"(, "users": [{"uuid": "u-demo", "username": "demo", "email": "demo@sorvel.dev",
                          "password": "demo-password"}]})";
}

class SessionKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("sorvel-keeper");
    std::ofstream(dir_ / "api-key") << kApiKey << "\n";
  }
  void TearDown() override {
    agent_.reset();
    if (service_) service_->stop();
    fs::remove_all(dir_);
  }

  void start_service(const std::string& config) {
    dev::DevServiceOptions options;
    options.api_key = kApiKey;
    options.ping_interval = 50ms;  // how soon the service notices a token ran out
    options.log = [](std::string_view) {};
    auto started = dev::DevService::start(
        runtime_.executor(), *dev::parse_service_config(json::parse(config)).config, options);
    ASSERT_TRUE(started) << started.error;
    service_ = std::move(started.service);
  }

  void start_agent(session::RenewalTiming timing) {
    SetupOptions options;
    options.data_dir = dir_ / "data";
    options.api_key_file = dir_ / "api-key";
    options.credentials = creds_;
    options.renewal = timing;
    options.hooks.event_sink = [this](std::string_view name, const EventPayload& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), json::parse(payload.dump())});
    };
    auto agent = setup(std::move(options));
    ASSERT_TRUE(agent.ok()) << agent.error();
    agent_ = std::move(agent).value();
  }

  std::string call(std::string_view name, json args = json::object()) {
    return test::call(*agent_, name, std::move(args));
  }

  // Signs in as the page does, with OBS behind the agent; the service at service_port when
  // given (a proxy in front of it).
  void sign_in(std::uint16_t obs_port = 0, std::uint16_t service_port = 0) {
    json settings = {
        {"obsHost", "127.0.0.1"},
        {"obsPort", obs_port == 0 ? 4455 : obs_port},
        {"obsPassword", ""},
        {"sorvelBackendUrl",
         "ws://localhost:" + std::to_string(service_port == 0 ? service_->port() : service_port)},
        {"accessToken", ""},
        {"refreshToken", ""},
        {"launchOnStartup", false}};
    ASSERT_EQ(call("save_settings", {{"settings", settings}}), "ok null");
    ASSERT_EQ(
        call("login", {{"email", "demo@sorvel.dev"}, {"password", "demo-password"}}).substr(0, 3),
        "ok ");
    if (obs_port != 0) {
      ASSERT_EQ(call("connect_obs", {{"host", "127.0.0.1"}, {"port", obs_port}, {"password", ""}}),
                "ok null");
    }
  }

  std::vector<json> events_named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [n, payload] : events_)
      if (n == name) out.push_back(payload);
    return out;
  }

  // Relay connections the agent opened so far.
  std::size_t connections() {
    std::size_t n = 0;
    for (const auto& status : events_named("relay-status")) n += status["connected"] == true;
    return n;
  }

  std::string access_token() { return agent_->state().store->snapshot().accessToken; }
  std::size_t connected_agents() { return service_->agents()["agents"].size(); }

  // One request from the service through the agent to OBS; true when OBS's answer came back.
  bool request_goes_through() {
    auto connected = runtime_.run(bench::ObsWsClient::connect(
        "ws://127.0.0.1:" + std::to_string(service_->port()) + "/dev/obs", "", kBound));
    if (!connected.client) return false;
    std::string type = "GetVersion";
    auto answer = runtime_.run(connected.client->call(std::move(type), std::nullopt, kBound));
    return answer && (*answer)["requestStatus"]["result"] == true;
  }

  fs::path dir_;
  test::AsyncRuntime runtime_;
  std::unique_ptr<dev::DevService> service_;
  std::shared_ptr<test::MemoryCredentialStore> creds_ =
      std::make_shared<test::MemoryCredentialStore>();
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
  std::unique_ptr<Agent> agent_;
};

session::RenewalTiming quick_timing() {
  session::RenewalTiming timing;
  timing.min_interval = 200ms;
  timing.retry_first = 1s;
  timing.retry_max = 2s;
  timing.fresh_tokens = 500ms;  // well under the service's 1 s lifetime
  return timing;
}

TEST_F(SessionKeeperTest, WithNoPageRequestsStillGoThroughAfterSeveralTokenLifetimes) {
  start_service(accounts(1, 3600));
  test::FakeObs obs(runtime_.executor(), test::FakeObsOptions{});
  start_agent(quick_timing());
  sign_in(obs.port());
  ASSERT_TRUE(test::eventually([&] { return request_goes_through(); }));

  // Each lifetime ends in the service's 1008; the agent renews and reconnects by itself.
  for (int lifetime = 0; lifetime < 4; ++lifetime) {
    const std::string before = access_token();
    ASSERT_TRUE(test::eventually([&] { return access_token() != before; }))
        << "no renewal after lifetime " << lifetime;
    ASSERT_FALSE(access_token().empty());
    ASSERT_TRUE(test::eventually([&] { return request_goes_through(); }))
        << "no request through after lifetime " << lifetime;
  }
  EXPECT_TRUE(events_named("session-ended").empty());
  EXPECT_GE(events_named("relay-error").size(), 4u);
  // Each renewal told the page of the new pair.
  EXPECT_GE(events_named("settings-updated").size(), 4u);
}

TEST_F(SessionKeeperTest, ARefusedRefreshTokenEndsTheSessionAndSaysSo) {
  start_service(accounts(1, 1));  // the refresh token runs out with the access token
  start_agent(quick_timing());
  sign_in();
  ASSERT_TRUE(test::eventually([&] { return connected_agents() == 1; }));

  ASSERT_TRUE(test::eventually([&] { return !events_named("session-ended").empty(); }));
  EXPECT_EQ(events_named("session-ended")[0],
            (json{{"message", "The service no longer accepts this sign-in. Please sign in again."},
                  {"reason", "refused"}}));
  auto settings = agent_->state().store->snapshot();
  EXPECT_EQ(settings.accessToken, "");
  EXPECT_EQ(settings.refreshToken, "");
  EXPECT_EQ(connected_agents(), 0u);

  // A refused sign-in changes nothing of it; a new sign-in makes the announced end old news.
  EXPECT_EQ(call("login", {{"email", "demo@sorvel.dev"}, {"password", "wrong"}}).substr(0, 6),
            "error ");
  EXPECT_EQ(events_named("session-ended").size(), 1u);
  service_->stop();
  start_service(accounts(900, 3600));
  sign_in();
  ASSERT_TRUE(test::eventually([&] { return events_named("session-ended").size() == 2; }));
  EXPECT_EQ(events_named("session-ended")[1], (json{{"reason", nullptr}}));
}

TEST_F(SessionKeeperTest, ThreeRefusalsOfFreshTokensInARowEndTheSession) {
  start_service(accounts(900, 3600));
  auto timing = quick_timing();
  timing.fresh_tokens = 60s;
  start_agent(timing);
  sign_in();

  // The first 1008 comes to tokens that were never renewed: an expiry, renewed. The next three
  // come to the tokens just renewed.
  for (int close = 0; close < 4; ++close) {
    ASSERT_TRUE(test::eventually([&] {
      return connections() == static_cast<std::size_t>(close + 1) && connected_agents() == 1;
    })) << "close "
        << close;
    ASSERT_EQ(service_->close_agents(1008), 1u);
    ASSERT_TRUE(test::eventually(
        [&] { return events_named("relay-error").size() == static_cast<std::size_t>(close + 1); }));
  }
  ASSERT_TRUE(test::eventually([&] { return !events_named("session-ended").empty(); }));
  EXPECT_EQ(events_named("session-ended")[0],
            (json{{"message", "The service keeps refusing this sign-in. Please sign in again."},
                  {"reason", "keeps-refusing"}}));
  EXPECT_EQ(events_named("settings-updated").size(), 4u);  // three renewals, then the end
  EXPECT_EQ(access_token(), "");
  EXPECT_EQ(agent_->state().store->snapshot().refreshToken, "");
  EXPECT_EQ(connected_agents(), 0u);
}

TEST_F(SessionKeeperTest, AnUnreachableServiceIsRetriedWithDoublingWaitsAndKeepsTheTokens) {
  start_service(accounts(900, 3600));
  auto timing = quick_timing();
  // The renewal after the 1008 waits until the service is gone (the relay reconnects with the
  // renewed pair 1 s after it, so the interval is longer).
  timing.min_interval = 3s;
  start_agent(timing);
  sign_in();
  ASSERT_TRUE(test::eventually([&] { return connected_agents() == 1; }));
  ASSERT_EQ(call("refresh_session"), "ok null");
  const std::string renewed = access_token();

  // Connected again with the renewed pair; then the service goes away right after closing the
  // relay with 1008.
  ASSERT_TRUE(test::eventually([&] { return connections() == 2 && connected_agents() == 1; }));
  ASSERT_EQ(service_->close_agents(1008), 1u);
  ASSERT_TRUE(test::eventually([&] { return !events_named("relay-error").empty(); }));
  service_->stop();
  ASSERT_TRUE(test::eventually([&] { return events_named("session-renewal").size() >= 3; }));
  auto renewal = events_named("session-renewal");
  EXPECT_EQ(renewal[0]["state"], "waiting");
  EXPECT_EQ(renewal[0]["retryInSeconds"], 1);
  EXPECT_EQ(renewal[1]["retryInSeconds"], 2);
  EXPECT_EQ(renewal[2]["retryInSeconds"], 2);  // at most retry_max
  EXPECT_EQ(access_token(), renewed);
  EXPECT_TRUE(events_named("session-ended").empty());
}

TEST_F(SessionKeeperTest, RefreshSessionRenewsAtMostOnceInTheInterval) {
  start_service(accounts(900, 3600));
  auto timing = quick_timing();
  timing.min_interval = 60s;
  start_agent(timing);
  sign_in();
  const std::string signed_in = access_token();

  EXPECT_EQ(call("refresh_session"), "ok null");
  const std::string renewed = access_token();
  EXPECT_NE(renewed, signed_in);
  // Two asks at once (the profile and a list met the same 401) share one renewal.
  std::promise<std::string> first, second;
  auto answer_to = [](std::promise<std::string>& p) {
    return [&p](CommandResult r) { p.set_value(r.error ? "error " + *r.error : "ok null"); };
  };
  agent_.reset();
  start_agent(timing);
  sign_in();
  const auto updates_before = events_named("settings-updated").size();
  agent_->invoke("refresh_session", json::object(), answer_to(first));
  agent_->invoke("refresh_session", json::object(), answer_to(second));
  EXPECT_EQ(first.get_future().get(), "ok null");
  EXPECT_EQ(second.get_future().get(), "ok null");
  EXPECT_EQ(events_named("settings-updated").size(), updates_before + 1) << "renewed once";
  const std::string shared = access_token();
  EXPECT_TRUE(service_->rest().validate_access_token(shared));

  // The pair is fresh: the next ask answers at once and rotates nothing.
  EXPECT_EQ(call("refresh_session"), "ok null");
  EXPECT_EQ(access_token(), shared);
}

TEST_F(SessionKeeperTest, EverySessionCommandAnswersAtOnceWithNoSession) {
  start_service(accounts(1, 1));  // the refresh token runs out with the access token
  start_agent(quick_timing());
  auto ends = [&] {
    std::size_t n = 0;
    for (const auto& ended : events_named("session-ended")) n += !ended["reason"].is_null();
    return n;
  };
  auto answers_without_a_session = [&](const char* state) {
    SCOPED_TRACE(state);
    const auto ended = ends();
    EXPECT_EQ(call("refresh_session"), "error No refresh token available");
    EXPECT_EQ(call("connect_relay"), "error Not signed in");
    EXPECT_EQ(call("logout"), "ok null");
    EXPECT_EQ(call("refresh_session"), "error No refresh token available");
    // Asking ends nothing that was not there.
    EXPECT_EQ(ends(), ended);
  };
  answers_without_a_session("a fresh start");

  sign_in();
  ASSERT_EQ(call("logout"), "ok null");
  answers_without_a_session("after logout");

  sign_in();
  ASSERT_TRUE(test::eventually([&] { return !events_named("session-ended").empty(); }));
  answers_without_a_session("after the agent ended the session");

  // Signed in without a refresh token: nothing to renew, and the session stays.
  service_->stop();
  start_service(accounts(900, 3600));
  sign_in();
  const std::string got = call("get_settings");
  ASSERT_EQ(got.substr(0, 3), "ok ");
  json settings = json::parse(got.substr(3));
  settings["refreshToken"] = "";
  ASSERT_EQ(call("save_settings", {{"settings", settings}}), "ok null");
  EXPECT_EQ(call("refresh_session"), "error No refresh token available");
  EXPECT_FALSE(access_token().empty());
  EXPECT_EQ(call("connect_relay"), "ok null");
}

TEST_F(SessionKeeperTest, TokensOfAFewSecondsAreRenewedAsOftenAsTheyRunOutAndNeverSignOut) {
  start_service(accounts(2, 3600));
  test::FakeObs obs(runtime_.executor(), test::FakeObsOptions{});
  session::RenewalTiming timing;  // the agent's own: 30 s between renewals, 2 min for "fresh"
  start_agent(timing);
  sign_in(obs.port());
  ASSERT_TRUE(test::eventually([&] { return request_goes_through(); }));
  for (int lifetime = 0; lifetime < 5; ++lifetime) {
    const std::string before = access_token();
    ASSERT_TRUE(test::eventually([&] { return access_token() != before; }))
        << "no renewal after lifetime " << lifetime;
    ASSERT_TRUE(test::eventually([&] { return request_goes_through(); }))
        << "no request through after lifetime " << lifetime;
  }
  EXPECT_TRUE(events_named("session-ended").empty());
  EXPECT_GE(events_named("relay-error").size(), 5u);
}

TEST_F(SessionKeeperTest, WithoutExpiresInTheLifetimeIsLearnedFromTheTokensThemselves) {
  start_service(accounts(3, 3600, false));
  test::FakeObs obs(runtime_.executor(), test::FakeObsOptions{});
  auto timing = quick_timing();
  timing.min_interval = 1s;
  timing.fresh_tokens = 60s;  // alone, this would take every expiry for a refusal
  start_agent(timing);
  sign_in(obs.port());
  ASSERT_TRUE(test::eventually([&] { return request_goes_through(); }));
  for (int lifetime = 0; lifetime < 5; ++lifetime) {
    const std::string before = access_token();
    ASSERT_TRUE(test::eventually([&] { return access_token() != before; }))
        << "no renewal after lifetime " << lifetime;
  }
  ASSERT_TRUE(test::eventually([&] { return request_goes_through(); }));
  EXPECT_TRUE(events_named("session-ended").empty());
}

TEST_F(SessionKeeperTest, AHandshakeRefusedAfterAnOutageRenewsTheSession) {
  start_service(accounts(2, 3600));
  test::FakeObs obs(runtime_.executor(), test::FakeObsOptions{});
  test::FreezingProxy path(runtime_.executor(), service_->port());
  start_agent(quick_timing());
  sign_in(obs.port(), path.port());
  ASSERT_TRUE(test::eventually([&] { return request_goes_through(); }));

  // The path is down for longer than the token lives: the agent comes back with a token the
  // service no longer takes, and its handshake is refused.
  path.cut();
  std::this_thread::sleep_for(3s);
  path.restore();
  auto refused = [&] {
    for (const auto& error : events_named("relay-error"))
      if (error["code"] == 403) return true;
    return false;
  };
  ASSERT_TRUE(test::eventually(refused, 60s));
  ASSERT_TRUE(test::eventually([&] { return request_goes_through(); }));
  EXPECT_TRUE(events_named("session-ended").empty());
}

TEST_F(SessionKeeperTest, AHandshakeRefusedWhenTheRefreshTokenRanOutEndsTheSession) {
  start_service(accounts(2, 4));
  test::FreezingProxy path(runtime_.executor(), service_->port());
  start_agent(quick_timing());
  sign_in(0, path.port());
  ASSERT_TRUE(test::eventually([&] { return connected_agents() == 1; }));
  // Down for longer than the refresh token lives: the renewal after the 403 is refused.
  path.cut();
  std::this_thread::sleep_for(5s);
  path.restore();
  ASSERT_TRUE(test::eventually([&] { return !events_named("session-ended").empty(); }, 60s));
  EXPECT_EQ(events_named("session-ended")[0]["reason"], "refused");
  EXPECT_EQ(access_token(), "");
  // The relay no longer dials with a token the service refuses.
  ASSERT_TRUE(test::eventually([&] {
    auto links = events_named("relay-link");
    return !links.empty() && links.back()["state"] == "disconnected";
  }));
  EXPECT_EQ(connected_agents(), 0u);
}

}  // namespace
}  // namespace sorvel::app
