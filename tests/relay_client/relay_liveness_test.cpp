// The relay link against paths that die without a word, and the computer's sleep, wake and
// network changes: a scripted relay on loopback, behind the soak's proxy where the path must
// freeze (both directions stop, both sockets stay open, new connections pass). Timings are
// shortened; a path frozen for longer than any bound here is noticed only by the agent's pings.

#include "relay_client/relay_harness.hpp"
#include "soak/fault_proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sorvel::relay::testing {
namespace {

using nlohmann::json;
using soak::FaultProxy;

json status(bool connected) {
  return json{{"connected", connected}};
}

// Silence noticed within 300 + 300 ms; a check within 200 ms.
const RelayTiming kQuick{50ms, 400ms, 300ms, 300ms, 200ms};
// Nothing but the check notices within the tests' bounds; back-offs longer than they wait.
const RelayTiming kSlowPings{5s, 5s, 60s, 60s, 300ms};

constexpr auto kFrozen = std::chrono::minutes(2);

// The proxy on a thread of its own.
class Proxy {
 public:
  explicit Proxy(std::uint16_t upstream) {
    proxy_ = FaultProxy::start(io_.get_executor(), upstream);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Proxy() {
    proxy_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  FaultProxy* operator->() { return proxy_.get(); }
  std::string backend() const { return "ws://127.0.0.1:" + std::to_string(proxy_->port()); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<FaultProxy> proxy_;
  std::thread thread_;
};

const auto kSilenceLine = line_starting("err", "[Relay] error: the service sent nothing for ");

class RelayLivenessTest : public ::testing::Test {
 protected:
  Runtime runtime;
  ScriptedRelay relay{runtime};
};

// Idle, busy with small answers, or busy with large ones that fill the sockets: a frozen path is
// given up and dialled again, with one line saying why, while the frozen sockets stay open.
TEST_F(RelayLivenessTest, AFrozenPathIsNoticedAndRedialled) {
  struct Case {
    std::string name;
    bool busy_before;           // requests and answers flow up to the freeze
    std::size_t answer_during;  // bytes of each answer the agent keeps writing meanwhile
  };
  const std::vector<Case> cases = {
      {"idle", false, 0},
      {"busy", true, 1024},
      {"busy with large answers", true, 512 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy(relay.port());
    AgentSide agent(runtime, kQuick);
    agent.connect(proxy.backend());
    auto session = relay.next_session();
    ASSERT_TRUE(session);
    ASSERT_EQ(agent.recorder.wait_for(event("relay-status", status(true))).size(), 1u);

    if (c.busy_before) {
      // Well past several ping intervals of traffic, which keeps the link alive by itself.
      for (int i = 0; i < 60; ++i) {
        relay.send(
            session,
            json{{"requestType", "GetVersion"}, {"correlationId", "b" + std::to_string(i)}}.dump());
        auto request = agent.next_obs_request();
        ASSERT_TRUE(request);
        agent.respond({*request->correlation_id, json{{"ok", i}}});
        ASSERT_TRUE(session->text());
        std::this_thread::sleep_for(20ms);
      }
    } else {
      // An idle link lives on its pings: several intervals pass with nothing else.
      std::this_thread::sleep_for(1500ms);
      EXPECT_GE(session->pings.size(), 2u);
    }
    EXPECT_EQ(agent.recorder.count(event("relay-status", status(false))), 0u)
        << "a healthy link was given up";

    proxy->freeze(std::chrono::duration_cast<std::chrono::milliseconds>(kFrozen));
    std::atomic<bool> writing{c.answer_during > 0};
    std::thread writer([&] {
      for (int i = 0; writing; ++i) {
        agent.respond({"w" + std::to_string(i), json{{"d", std::string(c.answer_during, 'x')}}});
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto lost = agent.recorder.wait_for(event("relay-status", status(false)));
    writing = false;
    writer.join();
    ASSERT_EQ(lost.size(), 1u) << "the frozen link was never given up";
    EXPECT_EQ(agent.recorder.count(kSilenceLine), 1u);
    // Dialled again through the same proxy, which lets new connections pass.
    auto again = relay.next_session();
    ASSERT_TRUE(again);
    EXPECT_GE(agent.recorder.wait_for(event("relay-status", status(true)), 2).size(), 2u);
    agent.command(relay_cmd::Disconnect{});
    agent.recorder.wait_for(event("relay-status", status(false)), 2);
  }
}

// The agent's pings are WebSocket ping frames, sent only on a silent link; the service sees
// them as pongs are seen, not as messages.
TEST_F(RelayLivenessTest, ASilentLinkIsPingedWithControlFramesOnly) {
  AgentSide agent(runtime, kQuick);
  agent.connect(relay.backend());
  auto session = relay.next_session();
  ASSERT_TRUE(session);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(session->text(100ms)) << "no message of the agent's own";
  EXPECT_GE(session->pings.size(), 2u);
  EXPECT_EQ(agent.recorder.count(event("relay-status", status(false))), 0u);
  EXPECT_EQ(agent.recorder.count(kSilenceLine), 0u);
}

TEST_F(RelayLivenessTest, SleepClosesWithGoingAwayAndWakingDialsAtOnce) {
  AgentSide agent(runtime, kSlowPings);
  agent.connect(relay.backend());
  auto session = relay.next_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(relay.next_attempt());
  agent.command(power_cmd::Suspend{});
  auto frame = session->frames.pop();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, net::Frame::Kind::close);
  EXPECT_EQ(frame->close_code, 1001);
  EXPECT_EQ(agent.recorder.wait_for(event("relay-status", status(false))).size(), 1u);
  EXPECT_EQ(
      agent.recorder.count(event("relay-link", {{"state", "disconnected"}, {"cause", "asleep"}})),
      1u);
  // A renewal while asleep is kept for the wake; nothing is dialled meanwhile.
  agent.connect(relay.backend(), "renewed");
  EXPECT_FALSE(relay.next_attempt(500ms));

  const auto woke = Clock::now();
  agent.command(power_cmd::Resume{});
  auto again = relay.next_session();
  ASSERT_TRUE(again);
  EXPECT_LE(again->accepted_at - woke, 3s);
  EXPECT_EQ(again->request.header("authorization"), "Bearer renewed");
}

// A back-off begun before the sleep, or while the network was gone, is not waited out.
TEST_F(RelayLivenessTest, WakingOrANetworkThatIsBackEndsABackoffWait) {
  struct Case {
    std::string name;
    RelayCommand command;
  };
  const std::vector<Case> cases = {
      {"resume", power_cmd::Resume{}},
      {"network back", power_cmd::NetworkChanged{true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.refuse_with(503);
    AgentSide agent(runtime, kSlowPings);
    agent.connect(relay.backend());
    ASSERT_TRUE(relay.next_attempt());
    agent.recorder.wait_for(line_starting("err", "[Relay] connect failed: "));
    agent.command(power_cmd::NetworkChanged{false});  // gone: the wait goes on
    EXPECT_FALSE(relay.next_attempt(300ms));
    relay.refuse_with(0);
    const auto at = Clock::now();
    agent.command(c.command);
    auto session = relay.next_session();
    ASSERT_TRUE(session);
    EXPECT_LT(session->accepted_at - at, 3s);  // well before the 5 s back-off
    ASSERT_TRUE(relay.next_attempt());         // the one that succeeded
    agent.command(relay_cmd::Disconnect{});
  }
}

// After a network change the open link is checked at once: a frozen one is given up within the
// short deadline, long before its own pings would notice; a healthy one stays.
TEST_F(RelayLivenessTest, ANetworkChangeChecksTheOpenLink) {
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "healthy");
    Proxy proxy(relay.port());
    AgentSide agent(runtime, kSlowPings);
    agent.connect(proxy.backend());
    auto session = relay.next_session();
    ASSERT_TRUE(session);
    ASSERT_EQ(agent.recorder.wait_for(event("relay-status", status(true))).size(), 1u);
    if (frozen) proxy->freeze(std::chrono::duration_cast<std::chrono::milliseconds>(kFrozen));
    agent.command(power_cmd::NetworkChanged{false});
    if (frozen) {
      EXPECT_EQ(agent.recorder.wait_for(event("relay-status", status(false))).size(), 1u);
      EXPECT_EQ(agent.recorder.count(kSilenceLine), 1u);
    } else {
      agent.command(power_cmd::NetworkChanged{true});
      std::this_thread::sleep_for(1s);  // more than three check deadlines
      EXPECT_EQ(agent.recorder.count(event("relay-status", status(false))), 0u);
    }
  }
}

}  // namespace
}  // namespace sorvel::relay::testing
