/*
 * Drives the relay client's reconnect logic directly, with no socket, thread or real sleep. The
 * tests feed a RelayMachine commands, handshake results, close codes and elapsed waits as plain
 * calls, then check the step, back-off and target it reports. The calls follow the life of a
 * connection: a Connect taken while idle, a handshake, a close frame or command, the end of the
 * connection, then a wait or idleness. Order matters, because each call changes what the next one
 * answers.
 */
#include "relay_client/relay_machine.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sorvel::relay {
namespace {

using namespace std::chrono_literals;
using Idle = RelayMachine::IdleStep;
using Conn = RelayMachine::ConnectedStep;
using Wait = RelayMachine::WaitStep;

RelayCommand connect(std::string url, std::string token = "tok", std::string key = "") {
  return relay_cmd::Connect{std::move(url), std::move(token), std::move(key)};
}
RelayCommand obs_status(std::string s) {
  return relay_cmd::ObsStatus{std::move(s)};
}
// An empty optional tells the machine that the command channel has closed, as opposed to a command
// that arrived.
const std::optional<RelayCommand> kClosed;

// Steps `failures` failed attempts and returns the wait before each next attempt.
std::vector<std::chrono::milliseconds> waits_after_failures(RelayMachine& m, int failures) {
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < failures; ++i) {
    EXPECT_FALSE(m.waits_for_command());
    // Read before the sleep elapses: on_sleep_elapsed() moves the back-off on, so the other order
    // would lose the first wait. With a 10ms start this records 10, 20, 40.
    waits.push_back(m.backoff());
    m.on_sleep_elapsed();
  }
  return waits;
}

TEST(RelayMachine, BackoffDoublesUpToTheCap) {
  struct Case {
    RelayTiming timing;
    std::vector<std::chrono::milliseconds> expected;
  };
  // The cap cuts the last doubling short rather than stopping before it: 16s would double to 32s
  // and becomes 30s, and 160ms would become 320ms and gives 300ms.
  const std::vector<Case> cases = {
      {RelayTiming{}, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {RelayTiming{10ms, 300ms}, {10ms, 20ms, 40ms, 80ms, 160ms, 300ms, 300ms, 300ms}},
  };
  for (const auto& c : cases) {
    RelayMachine m(c.timing);
    ASSERT_EQ(m.on_idle_command(connect("ws://h")), Idle::connect);
    EXPECT_EQ(waits_after_failures(m, 8), c.expected);
  }
}

TEST(RelayMachine, HandshakeAndEveryConnectStartTheSequenceAgain) {
  RelayMachine m;
  m.on_idle_command(connect("ws://h"));
  // Four failures use up 1, 2, 4 and 8 seconds, which leaves 16s as the next wait.
  waits_after_failures(m, 4);
  EXPECT_EQ(m.backoff(), 16s);
  m.on_handshake_succeeded();
  EXPECT_EQ(m.backoff(), 1s);
  EXPECT_FALSE(m.on_connection_ended());  // ordinary end: retry after 1 s
  EXPECT_EQ(m.backoff(), 1s);

  // Starting again from 1s, three failures use up 1, 2 and 4 seconds, so 8s is next.
  waits_after_failures(m, 3);
  EXPECT_EQ(m.backoff(), 8s);
  // A Connect during a wait cuts the wait short, replaces the target and resets the back-off.
  EXPECT_EQ(m.on_wait_command(connect("ws://other", "new")), Wait::go_on);
  EXPECT_EQ(m.backoff(), 1s);
  EXPECT_EQ(m.target(), (RelayTarget{"ws://other", "new", ""}));
}

TEST(RelayMachine, IdleTakesOnlyConnect) {
  RelayMachine m;
  EXPECT_TRUE(m.idle());
  EXPECT_TRUE(m.waits_for_command());
  EXPECT_EQ(m.on_idle_command(RelayCommand{relay_cmd::Disconnect{}}), Idle::keep_waiting);
  EXPECT_EQ(m.on_idle_command(obs_status("connected")), Idle::keep_waiting);
  EXPECT_TRUE(m.idle());
  // An empty url still makes one attempt, which fails; after the wait the client is idle.
  EXPECT_EQ(m.on_idle_command(connect("")), Idle::connect);
  EXPECT_TRUE(m.idle());
  EXPECT_TRUE(m.waits_for_command());
  EXPECT_EQ(m.on_idle_command(kClosed), Idle::end);
}

TEST(RelayMachine, CloseCodesDecideBetweenIdleAndRetry) {
  struct Case {
    std::optional<std::uint16_t> code;
    bool refused;
  };
  // Only the exact codes 1008, 4000 and 4001 refuse. A close without a code, and 4002 right beside
  // the refused ones, count as ordinary ends.
  const std::vector<Case> cases = {
      {1008, true},  {4000, true}, {4001, true},  {1000, false},
      {1001, false}, {{}, false},  {4002, false},
  };
  for (const auto& c : cases) {
    RelayMachine m(RelayTiming{10ms, 300ms});
    m.on_idle_command(connect("ws://h", "t", "k"));
    m.on_handshake_succeeded();
    auto refusal = m.on_close_frame(c.code);
    EXPECT_EQ(refusal.has_value(), c.refused);
    // The end of the connection answers true when the machine goes idle and false when it will
    // retry. It relies on the refusal remembered from on_close_frame(), so the close code has to
    // be reported first.
    EXPECT_EQ(m.on_connection_ended(), c.refused);
    EXPECT_EQ(m.waits_for_command(), c.refused);
    if (!c.refused) {
      EXPECT_EQ(m.backoff(), 10ms);
    } else {
      // Only a new Connect (e.g. after a session refresh) brings it back.
      EXPECT_EQ(m.on_idle_command(obs_status("connected")), Idle::keep_waiting);
      EXPECT_EQ(m.on_idle_command(connect("ws://h", "fresh")), Idle::connect);
      EXPECT_FALSE(m.waits_for_command());
      EXPECT_EQ(m.target().token, "fresh");
    }
  }
}

TEST(RelayMachine, CommandsWhileConnected) {
  {  // Connect: close, keep going with the new target after the initial back-off
    RelayMachine m;
    m.on_idle_command(connect("ws://a", "old"));
    m.on_handshake_succeeded();
    auto action = m.on_connected_command(connect("ws://b", "new", "key"));
    EXPECT_EQ(action.step, Conn::close_and_end);
    // The new Connect is also a request to close, yet the end leads to a retry, not to idleness,
    // because there is a target to go on with.
    EXPECT_FALSE(m.on_connection_ended());
    EXPECT_FALSE(m.waits_for_command());
    EXPECT_EQ(m.backoff(), 1s);
    EXPECT_EQ(m.target(), (RelayTarget{"ws://b", "new", "key"}));
  }
  {  // Disconnect: close, then idle
    RelayMachine m;
    m.on_idle_command(connect("ws://a"));
    m.on_handshake_succeeded();
    EXPECT_EQ(m.on_connected_command(RelayCommand{relay_cmd::Disconnect{}}).step,
              Conn::close_and_end);
    EXPECT_TRUE(m.on_connection_ended());
    EXPECT_TRUE(m.idle());
  }
  {  // The command channel closes: drop without a Close frame, then the task ends
    RelayMachine m;
    m.on_idle_command(connect("ws://a"));
    m.on_handshake_succeeded();
    EXPECT_EQ(m.on_connected_command(kClosed).step, Conn::drop_and_end);
    // With the channel closed there is no retry; the next idle step sees the closed channel again
    // and ends the task.
    EXPECT_TRUE(m.on_connection_ended());
    EXPECT_EQ(m.on_idle_command(kClosed), Idle::end);
  }
  {  // ObsStatus is sent as an agent status message
    RelayMachine m;
    m.on_idle_command(connect("ws://a"));
    m.on_handshake_succeeded();
    auto action = m.on_connected_command(obs_status("disconnected"));
    EXPECT_EQ(action.step, Conn::send_status);
    EXPECT_EQ(action.status_message, R"({"status":"disconnected","type":"agent_status"})");
  }
}

TEST(RelayMachine, CommandsWhileWaiting) {
  RelayMachine m(RelayTiming{10ms, 300ms});
  m.on_idle_command(connect("ws://a"));
  // One elapsed sleep moves the back-off from 10ms to 20ms, so the check below can tell a kept
  // back-off from a reset one.
  m.on_sleep_elapsed();
  EXPECT_EQ(m.on_wait_command(obs_status("connected")), Wait::keep_waiting);
  EXPECT_EQ(m.backoff(), 20ms);  // an ObsStatus does not restart the sleep
  EXPECT_EQ(m.on_wait_command(RelayCommand{relay_cmd::Disconnect{}}), Wait::go_on);
  EXPECT_TRUE(m.idle());
  EXPECT_TRUE(m.waits_for_command());
  EXPECT_EQ(m.on_wait_command(kClosed), Wait::end);
}

TEST(RelayMachine, LastObsStateIsResentAfterEveryHandshake) {
  // With no OBS state known there is nothing to resend, so the handshake yields no message.
  RelayMachine never_told;
  never_told.on_idle_command(connect("ws://a"));
  EXPECT_EQ(never_told.on_handshake_succeeded(), std::nullopt);

  RelayMachine m;
  // The answer to this command is only to keep waiting, but the state is remembered for the next
  // handshake.
  m.on_idle_command(obs_status("connected"));  // told while idle
  m.on_idle_command(connect("ws://a"));
  EXPECT_EQ(m.on_handshake_succeeded(), R"({"status":"connected","type":"agent_status"})");
  m.on_connected_command(obs_status("disconnected"));
  // Code 1000 is an ordinary end, so the machine waits for a retry and can take the commands
  // below.
  m.on_close_frame(1000);
  m.on_connection_ended();
  m.on_wait_command(obs_status("connected"));  // told while waiting: the last one wins
  m.on_wait_command(obs_status("disconnected"));
  m.on_sleep_elapsed();
  EXPECT_EQ(m.on_handshake_succeeded(), R"({"status":"disconnected","type":"agent_status"})");
}

}  // namespace
}  // namespace sorvel::relay
