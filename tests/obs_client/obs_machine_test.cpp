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

}  // namespace
}  // namespace sorvel::obs
