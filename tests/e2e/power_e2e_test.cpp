// The computer's sleep, wake and network changes end to end: the agent as setup builds it, with
// its platform watch on a stand-in login manager (a private bus of its own), a scripted relay
// endpoint that records every frame, and our fake OBS.

#include "app/agent.hpp"
#include "bench/child_process.hpp"
#include "core/power_watch.hpp"
#include "relay_client/relay_harness.hpp"
#include "support/fake_login_manager.hpp"
#include "support/fake_obs.hpp"
#include "support/memory_credential_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

namespace sorvel::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using relay::testing::PeerSession;
using relay::testing::ScriptedRelay;
using test::eventually;
using test::kBound;
using Clock = std::chrono::steady_clock;

const std::string kApiKey = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";

class PowerE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("sorvel-power");
    std::ofstream(dir_ / "api-key") << kApiKey << "\n";
  }
  void TearDown() override {
    watch_.reset();
    agent_.reset();
    fs::remove_all(dir_);
  }

  // Signed in, and with an OBS password stored when `obs`: the agent links both at start.
  void start_agent(relay::RelayTiming timing = {}, bool obs = true) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "settings.json") << json{
        {"obsHost", "127.0.0.1"},  {"obsPort", obs_.port()},
        {"obsPassword", ""},       {"sorvelBackendUrl", relay_.backend()},
        {"accessToken", ""},       {"refreshToken", ""},
        {"launchOnStartup", false}}.dump();
    creds_->set("accessToken", "access-1");
    creds_->set("refreshToken", "refresh-1");
    if (obs) creds_->set("obsPassword", "pw");
    SetupOptions options;
    options.data_dir = dir_ / "data";
    options.api_key_file = dir_ / "api-key";
    options.credentials = creds_;
    options.relay_timing = timing;
    // Longer than any wait here: a lock released means the links said they were down.
    options.sleep_close_bound = std::chrono::minutes(1);
    options.hooks.event_sink = [this](std::string_view name, const EventPayload& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), json::parse(payload.dump())});
    };
    auto agent = setup(std::move(options));
    ASSERT_TRUE(agent.ok()) << agent.error();
    agent_ = std::move(agent).value();
  }

  // How many "obs-status"/"relay-status" said connected (or not) so far.
  std::size_t statuses(const std::string& name, bool connected) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [event, payload] : events_) {
      n += event == name && payload["connected"] == connected;
    }
    return n;
  }
  bool saw(const std::string& name, bool connected, std::size_t count) {
    return eventually([&] { return statuses(name, connected) >= count; });
  }

  // The first frame that ends the session (a close or the end of the connection).
  static std::optional<net::Frame> last_frame(PeerSession& session) {
    for (;;) {
      auto frame = session.frames.pop(kBound);
      if (!frame) return std::nullopt;
      if (frame->kind != net::Frame::Kind::text && frame->kind != net::Frame::Kind::binary) {
        return frame;
      }
    }
  }

  fs::path dir_;
  relay::testing::Runtime runtime_;
  ScriptedRelay relay_{runtime_};
  test::FakeObs obs_{runtime_.executor(), {.password = "pw"}};
  std::shared_ptr<test::MemoryCredentialStore> creds_ =
      std::make_shared<test::MemoryCredentialStore>();
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<platform::PowerWatch> watch_;
};

// The headless program, with a home of its own and no session bus (no credential store).
class Headless {
 public:
  explicit Headless(std::map<std::string, std::string> env = {})
      : home_(test::make_temp_dir("sorvel-power-home")) {
    env["HOME"] = home_.string();
    env["XDG_DATA_HOME"] = (home_ / "data").string();
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/session-bus";
    agent.emplace(SORVEL_AGENT_HEADLESS, std::vector<std::string>{}, std::move(env));
  }
  ~Headless() {
    agent.reset();
    fs::remove_all(home_);
  }
  bool line(const std::string& text) {
    return agent
        ->wait_line([&](const std::string& l) { return l == text; },
                    std::chrono::duration_cast<std::chrono::milliseconds>(kBound))
        .has_value();
  }
  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : agent->lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  std::optional<bench::ChildProcess> agent;

 private:
  fs::path home_;
};

// The headless program watches sleep on its own: the lock from the start, let go before the
// sleep (no link was up: at once), taken again after the wake.
TEST(PowerHeadlessTest, TheProgramHoldsTheLockAroundASleep) {
  test::FakeLoginManager logind;  // its bus is the child's system bus
  Headless headless;
  ASSERT_TRUE(logind.wait_held(1, 1));
  EXPECT_EQ(logind.inhibits().at(0).who, "Sorvel Agent");
  logind.prepare_for_sleep(true);
  EXPECT_TRUE(headless.line("[Power] going to sleep: closing the links"));
  EXPECT_TRUE(logind.wait_held(0, 1));
  logind.prepare_for_sleep(false);
  EXPECT_TRUE(headless.line("[Power] woke up: reconnecting"));
  EXPECT_TRUE(logind.wait_held(1, 2));
  headless.agent.reset();  // before the bus goes
}

// With no system bus the program says so once and goes on.
TEST(PowerHeadlessTest, NoSystemBusIsOneLineAndTheAgentWorks) {
  Headless headless(std::map<std::string, std::string>{
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system-bus"}});
  ASSERT_TRUE(headless.agent->wait_line(
      [](const std::string& l) { return l.rfind("[Power] no system bus (", 0) == 0; },
      std::chrono::duration_cast<std::chrono::milliseconds>(kBound)));
  headless.agent->write_line(R"({"id":1,"cmd":"get_settings"})");
  ASSERT_TRUE(headless.agent->wait_line(
      [](const std::string& l) { return l.rfind(R"({"id":1,"ok":{)", 0) == 0; },
      std::chrono::duration_cast<std::chrono::milliseconds>(kBound)));
  EXPECT_EQ(headless.lines_starting("[Power]").size(), 1u);
}

// Before the sleep: the lock held from the start, the relay closed with 1001 ("going away"),
// then the lock released and nothing dialled while asleep. After it: the relay back within 3 s
// of the wake and the lock taken again for the next sleep.
TEST_F(PowerE2eTest, SleepClosesTheRelayWith1001AndTheWakeBringsItBack) {
  test::FakeLoginManager logind;
  start_agent({}, /*obs=*/false);
  ASSERT_TRUE(relay_.next_attempt());
  auto session = relay_.next_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(saw("relay-status", true, 1));
  // Gone before the login manager's bus.
  auto watch = platform::watch_power(agent_->power_handlers());
  ASSERT_TRUE(logind.wait_held(1, 1));

  logind.prepare_for_sleep(true);
  auto closed = last_frame(*session);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, net::Frame::Kind::close);
  EXPECT_EQ(closed->close_code, 1001);
  EXPECT_TRUE(logind.wait_held(0, 1));
  EXPECT_FALSE(relay_.next_attempt(500ms)) << "dialled while asleep";

  const auto woke = Clock::now();
  logind.prepare_for_sleep(false);
  auto back = relay_.next_session();
  ASSERT_TRUE(back);
  const auto after = back->accepted_at - woke;
  std::cout << "[ figures  ] relay back "
            << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
            << " ms after the wake\n";
  EXPECT_LT(after, 3s);
  EXPECT_TRUE(saw("relay-status", true, 2));
  EXPECT_TRUE(logind.wait_held(1, 2));
}

// With OBS linked too: the lock goes once both links are closed, and both come back after the
// wake.
TEST_F(PowerE2eTest, SleepClosesTheObsLinkAndTheWakeBringsItBack) {
  test::FakeLoginManager logind;
  start_agent();
  ASSERT_TRUE(saw("relay-status", true, 1));
  ASSERT_TRUE(saw("obs-status", true, 1));
  auto watch = platform::watch_power(agent_->power_handlers());
  ASSERT_TRUE(logind.wait_held(1, 1));
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(saw("obs-status", false, 1));
  EXPECT_TRUE(logind.wait_held(0, 1));
  EXPECT_EQ(statuses("obs-status", true), 1u) << "OBS dialled while asleep";
  logind.prepare_for_sleep(false);
  EXPECT_TRUE(saw("obs-status", true, 2));
  EXPECT_TRUE(saw("relay-status", true, 2));
  EXPECT_TRUE(logind.wait_held(1, 2));
}

// A relay waiting out a long back-off is dialled at once when the network comes back.
TEST_F(PowerE2eTest, ANetworkThatComesBackEndsTheRelaysWait) {
  relay_.refuse_with(503);
  start_agent({std::chrono::minutes(1), std::chrono::minutes(1)}, /*obs=*/false);
  ASSERT_TRUE(relay_.next_attempt());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    for (const auto& [name, payload] : events_) {
      if (name == "relay-link" && payload["state"] == "waiting") return true;
    }
    return false;
  }));
  watch_ = platform::watch_power(agent_->power_handlers(), {.sleep = false});
  relay_.refuse_with(0);
  const auto changed = Clock::now();
  // The monitor's own signal, as GIO emits it when a default route comes back.
  g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", TRUE);
  auto session = relay_.next_session();
  ASSERT_TRUE(session);
  EXPECT_LT(session->accepted_at - changed, 10s) << "the back-off was waited out";
}

}  // namespace
}  // namespace sorvel::app
