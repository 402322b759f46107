// The OBS link's decisions, stepped with plain values: no socket, no clock.

#include "obs_client/obs_machine.hpp"

#include <gtest/gtest.h>

namespace sorvel::obs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using State = ObsMachine::State;

ObsTarget target(std::string host = "127.0.0.1") {
  return {std::move(host), 4455, "pw"};
}

TEST(ObsMachine, FailedAttemptsAndLostConnectionsAreRetriedWithDoublingWaits) {
  ObsMachine m;
  auto step = m.on_connect(target());
  EXPECT_TRUE(step.let_go && step.dial && step.announce);
  EXPECT_FALSE(step.status);
  EXPECT_EQ(m.link_event(), json({{"host", "127.0.0.1"}, {"port", 4455}, {"state", "connecting"}}));

  // Every cause earns a retry: 5, 10, 20, 40, 60, 60 s.
  const FailCause causes[] = {FailCause::not_running,      FailCause::password_refused,
                              FailCause::password_missing, FailCause::not_obs_websocket,
                              FailCause::timed_out,        FailCause::not_running};
  const int waits[] = {5, 10, 20, 40, 60, 60};
  for (int i = 0; i < 6; ++i) {
    step = m.on_attempt_failed(causes[i]);
    EXPECT_FALSE(step.dial);
    EXPECT_FALSE(step.status);  // never connected: nothing to take back
    EXPECT_EQ(m.state(), State::waiting);
    auto event = m.link_event();
    EXPECT_EQ(event["cause"], cause_name(causes[i]));
    EXPECT_EQ(event["retryInSeconds"], waits[i]);
    step = m.on_retry_due();
    EXPECT_TRUE(step.dial);
    EXPECT_FALSE(m.link_event().contains("cause"));  // connecting: the attempt has not failed
  }

  step = m.on_attempt_succeeded("5.1.0");
  EXPECT_EQ(step.status, true);
  EXPECT_EQ(m.link_event()["obsWebSocketVersion"], "5.1.0");

  // A lost connection starts the waits again from 5 s and takes the status back once.
  step = m.on_connection_lost();
  EXPECT_EQ(step.status, false);
  EXPECT_EQ(
      m.link_event(),
      json({{"host", "127.0.0.1"}, {"port", 4455}, {"retryInSeconds", 5}, {"state", "waiting"}}));
  m.on_retry_due();
  EXPECT_FALSE(m.on_attempt_failed(FailCause::not_running).status);
  EXPECT_EQ(m.link_event()["retryInSeconds"], 10);
}

TEST(ObsMachine, ConnectAndDisconnectEndAnAttemptOrAWaitAtOnce) {
  ObsMachine m;
  m.on_connect(target());
  m.on_attempt_failed(FailCause::timed_out);
  auto step = m.on_disconnect();
  EXPECT_TRUE(step.let_go);
  EXPECT_EQ(step.status, false);
  EXPECT_EQ(m.state(), State::disconnected);
  // Results of the abandoned attempt change nothing.
  EXPECT_FALSE(m.on_attempt_failed(FailCause::not_running).announce);
  EXPECT_FALSE(m.on_retry_due().dial);
  EXPECT_FALSE(m.on_connection_lost().announce);
  EXPECT_TRUE(m.on_attempt_succeeded("5").let_go);  // a late success is let go
  EXPECT_EQ(m.state(), State::disconnected);

  // A new target while waiting: dialled at once, waits start from 5 s again.
  m.on_connect(target());
  m.on_attempt_failed(FailCause::not_running);
  m.on_retry_due();
  m.on_attempt_failed(FailCause::not_running);
  step = m.on_connect(target("::1"));
  EXPECT_TRUE(step.dial);
  m.on_attempt_failed(FailCause::not_running);
  EXPECT_EQ(m.retry_in(), 5s);
}

TEST(ObsMachine, AReplacedConnectionReportsDownOnlyIfTheNewOneFails) {
  ObsMachine m;
  m.on_connect(target());
  m.on_attempt_succeeded("5.1.0");
  EXPECT_FALSE(m.on_connect(target("other")).status);
  EXPECT_EQ(m.on_attempt_failed(FailCause::not_running).status, false);
  EXPECT_FALSE(m.on_retry_due().status);
}

TEST(ObsMachine, NoHostMeansNoRetry) {
  ObsMachine m;
  m.on_connect(target(""));
  m.on_attempt_failed(FailCause::not_running);
  EXPECT_EQ(m.state(), State::disconnected);
  EXPECT_EQ(m.link_event()["cause"], "not-running");
  EXPECT_FALSE(m.link_event().contains("retryInSeconds"));
}

TEST(ObsMachine, CloseCodesAndEventsThatSayWhyOBSEndedTheLink) {
  const std::pair<std::uint16_t, std::optional<FailCause>> codes[] = {
      {1000, std::nullopt},
      {1001, FailCause::obs_closing},
      {1006, std::nullopt},
      {4009, std::nullopt},  // depends on the password sent: the client tells refused from missing
      {4010, FailCause::old_obs_websocket},
      {4011, FailCause::kicked},
      {4012, std::nullopt},
  };
  for (auto [code, cause] : codes) EXPECT_EQ(close_cause(code), cause) << code;

  // As they come off the wire.
  const std::pair<const char*, bool> events[] = {
      {R"({"d":{"eventIntent":1,"eventType":"ExitStarted"},"op":5})", true},
      {R"({"d":{"eventType":"ExitStarted"},"op":7})", false},
      {R"({"d":{"eventType":"ExitStarted"},"op":5.0})", false},
      {R"({"d":{"eventType":"CurrentProgramSceneChanged"},"op":5})", false},
      {R"({"d":{"eventType":5},"op":5})", false},
      {R"({"op":5})", false},
      {R"([5])", false},
  };
  for (const auto& [text, exit] : events)
    EXPECT_EQ(is_exit_started(json::parse(text)), exit) << text;
}

TEST(ObsMachine, OBSClosingIsWaitedForAndAKickWaitsForTheUser) {
  struct Case {
    const char* name;
    bool connected_first;  // the cause ends a connection; otherwise an attempt
    FailCause cause;
    State after;
  };
  const Case cases[] = {
      {"OBS quits", true, FailCause::obs_closing, State::waiting},
      {"OBS quits while we identify", false, FailCause::obs_closing, State::waiting},
      {"an older obs-websocket", false, FailCause::old_obs_websocket, State::waiting},
      {"kicked while connected", true, FailCause::kicked, State::disconnected},
      {"kicked while identifying", false, FailCause::kicked, State::disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObsMachine m;
    m.on_connect(target());
    if (c.connected_first) m.on_attempt_succeeded("5.1.0");
    auto step = c.connected_first ? m.on_connection_lost(c.cause) : m.on_attempt_failed(c.cause);
    EXPECT_TRUE(step.let_go && step.announce);
    EXPECT_FALSE(step.dial);
    EXPECT_EQ(step.status, c.connected_first ? std::optional(false) : std::nullopt);
    EXPECT_EQ(m.state(), c.after);
    auto event = m.link_event();
    EXPECT_EQ(event["cause"], cause_name(c.cause));
    EXPECT_EQ(event.contains("retryInSeconds"), c.after == State::waiting);
    // No timer runs for a disconnected link; a stray one does nothing.
    EXPECT_EQ(m.on_retry_due().dial, c.after == State::waiting);
    // Connect (the user's) dials again either way.
    EXPECT_TRUE(m.on_connect(target()).dial);
  }
}

}  // namespace
}  // namespace sorvel::obs
