// The OBS link's decisions, stepped with plain values: no socket, no clock.

#include "obs_client/obs_machine.hpp"

#include <gtest/gtest.h>

#include <functional>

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

  // A lost connection takes the status back once; after the quick retries of its first minute
  // the waits start again from 5 s.
  const auto lost_at = ObsMachine::Clock::time_point{} + 1h;
  step = m.on_connection_lost(std::nullopt, lost_at);
  EXPECT_EQ(step.status, false);
  EXPECT_EQ(
      m.link_event(),
      json({{"host", "127.0.0.1"}, {"port", 4455}, {"retryInSeconds", 2}, {"state", "waiting"}}));
  m.on_retry_due();
  EXPECT_FALSE(m.on_attempt_failed(FailCause::not_running, lost_at + 59s).status);
  EXPECT_EQ(m.link_event()["retryInSeconds"], 2);
  m.on_retry_due();
  m.on_attempt_failed(FailCause::not_running, lost_at + 61s);
  EXPECT_EQ(m.link_event()["retryInSeconds"], 5);
  m.on_retry_due();
  m.on_attempt_failed(FailCause::not_running, lost_at + 67s);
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

using Clock = ObsMachine::Clock;
const Clock::time_point t0 = Clock::time_point{} + 1h;

ObsMachine connected_machine(ObsTiming timing = {}) {
  ObsMachine m(timing);
  m.on_connect(target());
  m.on_attempt_succeeded("5.1.0");
  return m;
}

TEST(ObsMachine, AnIdentifiedObsThatIsLostIsTriedEveryTwoSecondsForAMinute) {
  const std::optional<FailCause> causes[] = {std::nullopt, FailCause::obs_closing,
                                             FailCause::obs_not_responding};
  for (auto cause : causes) {
    SCOPED_TRACE(cause ? cause_name(*cause) : "dropped");
    ObsMachine m = connected_machine();
    m.on_connection_lost(cause, t0);
    EXPECT_EQ(m.retry_in(), 2s);
    // Steady, whatever each attempt meets, until the minute is over.
    for (auto at : {1s, 30s, 59s}) {
      EXPECT_TRUE(m.on_retry_due().dial);
      m.on_attempt_failed(FailCause::not_running, t0 + at);
      EXPECT_EQ(m.retry_in(), 2s);
    }
    const std::pair<std::chrono::seconds, std::chrono::seconds> after[] = {
        {60s, 5s}, {66s, 10s}, {80s, 20s}, {1000s, 40s}};
    for (auto [at, wait] : after) {
      m.on_retry_due();
      m.on_attempt_failed(FailCause::timed_out, t0 + at);
      EXPECT_EQ(m.retry_in(), wait);
    }
    // Linked again: the next loss has its own minute.
    m.on_retry_due();
    m.on_attempt_succeeded("5.1.0");
    m.on_connection_lost(cause, t0 + 2000s);
    EXPECT_EQ(m.retry_in(), 2s);
  }

  // Never slower than the first wait of the back-off, and nothing quick for an OBS never
  // identified.
  ObsTiming quick;
  quick.retry_delay = 100ms;
  quick.retry_max = 400ms;
  ObsMachine m = connected_machine(quick);
  m.on_connection_lost(std::nullopt, t0);
  EXPECT_EQ(m.retry_in(), 100ms);
  m.on_retry_due();
  m.on_attempt_failed(FailCause::not_running, t0 + 1s);
  EXPECT_EQ(m.retry_in(), 100ms);
  ObsMachine fresh;
  fresh.on_connect(target());
  fresh.on_attempt_failed(FailCause::not_running, t0);
  EXPECT_EQ(fresh.retry_in(), 5s);
}

TEST(ObsMachine, ASilentLinkIsPingedAndEndsWhenNothingAnswers) {
  ObsMachine m;
  m.on_connect(target());
  auto step = m.on_attempt_succeeded("5.1.0");
  EXPECT_EQ(step.check, 30s);
  EXPECT_FALSE(step.ping);

  // OBS spoke 5 s ago: no ping, the timer comes back when 30 s of silence would be up.
  step = m.on_check_due(5s);
  EXPECT_FALSE(step.ping || step.let_go || step.announce);
  EXPECT_EQ(step.check, 25s);

  // 30 s of silence: a ping, with 10 s for any answer.
  step = m.on_check_due(30s);
  EXPECT_TRUE(step.ping);
  EXPECT_EQ(step.check, 10s);
  EXPECT_TRUE(m.probing());
  // Something came 3 s ago, after the ping: alive, next look 27 s on.
  step = m.on_check_due(3s);
  EXPECT_FALSE(step.ping || step.let_go);
  EXPECT_EQ(step.check, 27s);
  EXPECT_FALSE(m.probing());
  EXPECT_EQ(m.state(), State::connected);

  // The pong itself, told at once.
  m.on_check_due(30s);
  step = m.on_check_due(0s);
  EXPECT_EQ(step.check, 30s);
  EXPECT_FALSE(m.probing());

  // Nothing at all within the deadline: the link ends with its own cause and is dialled again.
  m.on_check_due(30s);
  step = m.on_check_due(40s, t0);
  EXPECT_TRUE(step.let_go && step.announce);
  EXPECT_FALSE(step.ping || step.check);
  EXPECT_EQ(step.status, false);
  EXPECT_EQ(m.state(), State::waiting);
  EXPECT_EQ(m.link_event()["cause"], "obs-not-responding");
  EXPECT_EQ(m.link_event()["retryInSeconds"], 2);
  EXPECT_FALSE(m.probing());
  // A stray timer of the old link does nothing.
  EXPECT_FALSE(m.on_check_due(60s).let_go);
  EXPECT_TRUE(m.on_retry_due().dial);
  EXPECT_FALSE(m.on_check_due(60s).ping);  // connecting: not yet
}

TEST(ObsMachine, SuspendLetsGoAndResumeDialsAtOnce) {
  struct Case {
    const char* name;
    std::function<void(ObsMachine&)> before;  // from a machine that was never told anything
    bool lets_go;                             // Suspend releases something
    bool takes_status;                        // …and takes back "connected"
    bool resume_dials;
  };
  auto waiting_long = [](ObsMachine& m) {
    m.on_connect(target());
    for (int i = 0; i < 4; ++i) {
      m.on_attempt_failed(FailCause::not_running, t0);
      m.on_retry_due();
    }
    m.on_attempt_failed(FailCause::not_running, t0);  // 80 s to wait
  };
  const Case cases[] = {
      {"connected", [](ObsMachine& m) { m = connected_machine(); }, true, true, true},
      {"connecting", [](ObsMachine& m) { m.on_connect(target()); }, true, false, true},
      {"waiting", waiting_long, true, false, true},
      {"never connected", [](ObsMachine&) {}, false, false, false},
      {"disconnected by the user",
       [](ObsMachine& m) {
         m = connected_machine();
         m.on_disconnect();
       },
       false, false, false},
      {"kicked",
       [](ObsMachine& m) {
         m = connected_machine();
         m.on_connection_lost(FailCause::kicked);
       },
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObsMachine m;
    c.before(m);
    auto step = m.on_suspend();
    EXPECT_EQ(step.let_go, c.lets_go);
    EXPECT_EQ(step.announce, c.lets_go);
    EXPECT_EQ(step.status, c.takes_status ? std::optional(false) : std::nullopt);
    EXPECT_FALSE(step.dial);
    if (c.lets_go) {
      EXPECT_EQ(m.state(), State::suspended);
      EXPECT_EQ(m.link_event(),
                json({{"host", "127.0.0.1"}, {"port", 4455}, {"state", "waiting"}}));
    }
    // Asleep: nothing dials, whatever comes late.
    EXPECT_FALSE(m.on_retry_due().dial);
    EXPECT_FALSE(m.on_attempt_failed(FailCause::not_running).announce);
    EXPECT_FALSE(m.on_network_changed(true).dial);
    EXPECT_FALSE(m.on_check_due(60s).ping);
    EXPECT_FALSE(m.on_suspend().let_go);

    step = m.on_resume(t0);
    EXPECT_EQ(step.dial, c.resume_dials);
    if (!c.resume_dials) {
      EXPECT_EQ(m.state(), State::disconnected);
      continue;
    }
    EXPECT_TRUE(step.announce);
    EXPECT_EQ(m.state(), State::connecting);
    // The back-off starts again, quick at first.
    m.on_attempt_failed(FailCause::not_running, t0 + 1s);
    EXPECT_EQ(m.retry_in(), 2s);
  }
}

TEST(ObsMachine, ConnectAndDisconnectWhileSuspended) {
  ObsMachine m;
  m.on_suspend();
  auto step = m.on_connect(target());
  EXPECT_FALSE(step.dial);
  EXPECT_EQ(m.state(), State::suspended);
  EXPECT_TRUE(m.on_resume().dial);

  m.on_suspend();
  EXPECT_EQ(m.on_disconnect().status, false);
  EXPECT_FALSE(m.on_resume().dial);
  EXPECT_EQ(m.state(), State::disconnected);
  // Awake again: a Connect dials.
  EXPECT_TRUE(m.on_connect(target()).dial);
}

TEST(ObsMachine, AWakeWithoutSuspendAndANetworkChange) {
  struct Case {
    const char* name;
    std::function<ObsMachine()> make;
    bool network_back;  // NetworkChanged{true}, else Resume
    bool dials, lets_go, pings;
  };
  auto waiting = [] {
    ObsMachine m;
    m.on_connect(target());
    m.on_attempt_failed(FailCause::not_running, t0);
    return m;
  };
  auto connecting = [] {
    ObsMachine m;
    m.on_connect(target());
    return m;
  };
  auto connected = [] { return connected_machine(); };
  const Case cases[] = {
      {"resume, waiting", waiting, false, true, true, false},
      {"resume, connecting", connecting, false, true, true, false},
      {"resume, connected", connected, false, false, false, true},
      {"network back, waiting", waiting, true, true, false, false},
      {"network back, connecting", connecting, true, false, false, false},
      {"network back, connected", connected, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObsMachine m = c.make();
    auto step = c.network_back ? m.on_network_changed(true) : m.on_resume(t0);
    EXPECT_EQ(step.dial, c.dials);
    EXPECT_EQ(step.let_go, c.lets_go);
    EXPECT_EQ(step.ping, c.pings);
    EXPECT_EQ(step.check, c.pings ? std::optional<Clock::duration>(5s) : std::nullopt);
    if (c.dials) {
      EXPECT_EQ(m.state(), State::connecting);
    }
  }

  // A network that changed but is not said to be back: a wait goes on, an open link is checked,
  // once per deadline.
  ObsMachine w = waiting();
  EXPECT_FALSE(w.on_network_changed(false).dial);
  EXPECT_EQ(w.state(), State::waiting);
  ObsMachine m = connected_machine();
  auto step = m.on_network_changed(false);
  EXPECT_TRUE(step.ping);
  EXPECT_EQ(step.check, 5s);
  EXPECT_FALSE(m.on_network_changed(false).ping);  // the check under way will do
  // No answer within the short deadline: OBS is not responding.
  step = m.on_check_due(5s, t0);
  EXPECT_TRUE(step.let_go);
  EXPECT_EQ(m.link_event()["cause"], "obs-not-responding");
  // An answer: the usual rhythm.
  m = connected_machine();
  m.on_network_changed(false);
  EXPECT_EQ(m.on_check_due(1s).check, 29s);
}

}  // namespace
}  // namespace sorvel::obs
