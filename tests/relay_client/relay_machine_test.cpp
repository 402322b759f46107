// The relay link's decisions, stepped with plain values: no socket, no clock.

#include "relay_client/relay_machine.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sorvel::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using State = RelayMachine::State;
using Close = relay_act::LetGo::Close;

const Clock::time_point t0{};
const std::string kUrl = "ws://127.0.0.1:9";

std::optional<RelayCommand> connect(std::string url = kUrl, std::string token = "tok",
                                    std::string key = "") {
  return RelayCommand{relay_cmd::Connect{std::move(url), std::move(token), std::move(key)}};
}
std::optional<RelayCommand> command(RelayCommand c) {
  return c;
}
const std::optional<RelayCommand> kClosed;

template <class T>
std::vector<T> all_of(const RelayStep& step) {
  std::vector<T> out;
  for (const auto& a : step.actions)
    if (auto* x = std::get_if<T>(&a)) out.push_back(*x);
  return out;
}
template <class T>
bool has(const RelayStep& step) {
  return !all_of<T>(step).empty();
}
std::vector<std::string> lines(const RelayStep& step) {
  std::vector<std::string> out;
  for (const auto& l : all_of<relay_act::Log>(step)) out.push_back(l.line);
  return out;
}
std::vector<std::string> sent(const RelayStep& step) {
  std::vector<std::string> out;
  for (const auto& s : all_of<relay_act::Send>(step)) out.push_back(s.text);
  return out;
}
// The events of a step as "name payload".
std::vector<std::string> events(const RelayStep& step) {
  std::vector<std::string> out;
  for (const auto& e : all_of<relay_act::Emit>(step))
    out.push_back(e.event + " " + e.payload.dump());
  return out;
}
std::optional<Close> let_go(const RelayStep& step) {
  auto l = all_of<relay_act::LetGo>(step);
  if (l.empty()) return std::nullopt;
  return l.front().close;
}

// A machine connected at t0.
RelayMachine connected(RelayTiming timing = {}, RelayLimits limits = {}) {
  RelayMachine m(timing, limits);
  m.on_command(connect(), t0);
  m.on_attempt_succeeded(t0);
  return m;
}

// Steps `failures` failed attempts, each retry when the timer says, and returns the waits.
std::vector<Clock::duration> waits_after_failures(RelayMachine& m, int failures,
                                                  Clock::time_point& now) {
  std::vector<Clock::duration> waits;
  for (int i = 0; i < failures; ++i) {
    EXPECT_EQ(m.state(), State::connecting);
    m.on_attempt_failed({AttemptFailure::Kind::failed, "refused"}, now);
    EXPECT_EQ(m.state(), State::waiting);
    waits.push_back(*m.wake_at() - now);
    now = *m.wake_at();
    EXPECT_TRUE(has<relay_act::Dial>(m.on_timer(now, 0)));
  }
  return waits;
}

TEST(RelayMachine, BackoffDoublesUpToTheCap) {
  struct Case {
    RelayTiming timing;
    std::vector<Clock::duration> expected;
  };
  const std::vector<Case> cases = {
      {RelayTiming{}, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {RelayTiming{10ms, 300ms}, {10ms, 20ms, 40ms, 80ms, 160ms, 300ms, 300ms, 300ms}},
  };
  for (const auto& c : cases) {
    RelayMachine m(c.timing);
    auto step = m.on_command(connect(), t0);
    EXPECT_EQ(all_of<relay_act::Dial>(step),
              (std::vector<relay_act::Dial>{{kUrl + "/user/obs-agent/relay"}}));
    Clock::time_point now = t0;
    EXPECT_EQ(waits_after_failures(m, 8, now), c.expected);
  }
}

TEST(RelayMachine, HandshakeAndEveryConnectStartTheSequenceAgain) {
  RelayMachine m;
  m.on_command(connect(), t0);
  Clock::time_point now = t0;
  waits_after_failures(m, 4, now);
  EXPECT_EQ(m.backoff(), 16s);
  m.on_attempt_succeeded(now);
  EXPECT_EQ(m.backoff(), 1s);
  m.on_link_ended(std::nullopt, now);  // ordinary end: retry after 1 s
  EXPECT_EQ(*m.wake_at() - now, 1s);

  now = *m.wake_at();
  m.on_timer(now, 0);
  waits_after_failures(m, 2, now);
  m.on_attempt_failed({AttemptFailure::Kind::failed, "x"}, now);
  EXPECT_EQ(m.backoff(), 8s);
  auto step = m.on_command(connect("ws://localhost:1", "new"), now);  // during the wait: at once
  EXPECT_TRUE(has<relay_act::Dial>(step));
  EXPECT_EQ(m.backoff(), 1s);
  EXPECT_EQ(m.target(), (RelayTarget{"ws://localhost:1", "new", ""}));
}

TEST(RelayMachine, IdleTakesOnlyConnectAndAnEmptyUrlIdlesAfterOneWait) {
  RelayMachine m;
  EXPECT_EQ(m.state(), State::idle);
  EXPECT_TRUE(m.on_command(command(relay_cmd::Disconnect{}), t0).actions.empty());
  EXPECT_TRUE(m.on_command(command(relay_cmd::ObsStatus{"connected"}), t0).actions.empty());
  EXPECT_EQ(m.last_obs_status(), "connected");
  EXPECT_FALSE(m.wake_at());

  // One attempt that cannot be built, then a wait, then idle.
  auto step = m.on_command(connect(""), t0);
  EXPECT_FALSE(has<relay_act::Dial>(step));
  ASSERT_EQ(lines(step).size(), 2u);
  EXPECT_EQ(lines(step)[0], "[Relay] connecting to /user/obs-agent/relay");
  EXPECT_EQ(lines(step)[1].rfind("[Relay] failed to build request: ", 0), 0u);
  EXPECT_EQ(m.state(), State::waiting);
  step = m.on_timer(*m.wake_at(), 0);
  EXPECT_EQ(m.state(), State::idle);
  EXPECT_EQ(events(step), (std::vector<std::string>{R"(relay-link {"state":"disconnected"})"}));
  EXPECT_FALSE(m.wake_at());
  EXPECT_TRUE(has<relay_act::End>(m.on_command(kClosed, t0)));
}

// Clear text to another host never leaves this computer.
TEST(RelayMachine, ClearTextToAnotherHostIsNotDialled) {
  RelayMachine m;
  auto step = m.on_command(connect("ws://sorvel.invalid"), t0);
  EXPECT_FALSE(has<relay_act::Dial>(step));
  EXPECT_EQ(lines(step)[1].rfind("[Relay] not connecting: ", 0), 0u);
  EXPECT_EQ(m.state(), State::waiting);
  EXPECT_TRUE(has<relay_act::Dial>(m.on_command(connect("wss://sorvel.invalid"), t0)));
}

TEST(RelayMachine, AForbiddenHandshakeIsReportedAndRetriedWithTheSameToken) {
  RelayMachine m(RelayTiming{10ms, 40ms});
  m.on_command(connect(kUrl, "old"), t0);
  auto step = m.on_attempt_failed({AttemptFailure::Kind::forbidden, ""}, t0);
  EXPECT_EQ(lines(step), (std::vector<std::string>{"[Relay] connect rejected: 403 Forbidden"}));
  EXPECT_EQ(events(step),
            (std::vector<std::string>{R"(relay-error {"code":403,"reason":"unauthorized"})",
                                      R"(relay-link {"retryInSeconds":0.01,"state":"waiting"})"}));
  EXPECT_TRUE(has<relay_act::Dial>(m.on_timer(*m.wake_at(), 0)));
  EXPECT_EQ(m.target().token, "old");
}

TEST(RelayMachine, CloseCodesDecideBetweenIdleAndRetry) {
  struct Case {
    std::optional<std::uint16_t> code;
    bool refused;
  };
  const std::vector<Case> cases = {
      {1008, true},  {4000, true}, {4001, true},  {1000, false},
      {1001, false}, {{}, false},  {4002, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.value_or(0));
    RelayMachine m = connected(RelayTiming{10ms, 300ms});
    auto step = m.on_close_frame(c.code, t0);
    EXPECT_EQ(let_go(step), Close::none);
    EXPECT_EQ(all_of<relay_act::Emit>(step).front().event == "relay-error", c.refused);
    EXPECT_EQ(m.state(), c.refused ? State::idle : State::waiting);
    EXPECT_EQ(m.refused(), c.refused);
    if (!c.refused) {
      EXPECT_EQ(*m.wake_at() - t0, 10ms);
    } else {
      EXPECT_FALSE(m.wake_at());
      // Only a new Connect (e.g. after a session refresh) brings it back.
      EXPECT_FALSE(has<relay_act::Dial>(m.on_command(command(relay_cmd::ObsStatus{"x"}), t0)));
      EXPECT_TRUE(has<relay_act::Dial>(m.on_command(connect(kUrl, "fresh"), t0)));
      EXPECT_EQ(m.target().token, "fresh");
      EXPECT_FALSE(m.refused());
    }
  }
}

TEST(RelayMachine, TheEndOfAConnectionIsToldInOrder) {
  RelayMachine m = connected();
  auto step = m.on_close_frame(1008, t0);
  EXPECT_EQ(lines(step), (std::vector<std::string>{"[Relay] closed: auth failed (1008)",
                                                   "[Relay] disconnected"}));
  EXPECT_EQ(events(step),
            (std::vector<std::string>{R"(relay-error {"code":1008,"reason":"auth_failed"})",
                                      R"(relay-status {"connected":false})",
                                      R"(relay-link {"cause":"refused","state":"disconnected"})"}));

  m = connected();
  step = m.on_link_ended("the service took no data for 15 s", t0);
  EXPECT_EQ(lines(step),
            (std::vector<std::string>{"[Relay] error: the service took no data for 15 s",
                                      "[Relay] disconnected"}));
  EXPECT_EQ(events(step),
            (std::vector<std::string>{R"(relay-status {"connected":false})",
                                      R"(relay-link {"retryInSeconds":1,"state":"waiting"})"}));
}

TEST(RelayMachine, CommandsWhileConnected) {
  {  // Connect: close, keep going with the new target after the initial back-off
    RelayMachine m = connected();
    auto step = m.on_command(connect("ws://localhost:2", "new", "key"), t0);
    EXPECT_EQ(let_go(step), Close::no_code);
    EXPECT_EQ(m.state(), State::waiting);
    EXPECT_EQ(*m.wake_at() - t0, 1s);
    EXPECT_EQ(m.target(), (RelayTarget{"ws://localhost:2", "new", "key"}));
  }
  {  // Disconnect: close, then idle
    RelayMachine m = connected();
    auto step = m.on_command(command(relay_cmd::Disconnect{}), t0);
    EXPECT_EQ(let_go(step), Close::no_code);
    EXPECT_EQ(m.state(), State::idle);
    EXPECT_FALSE(m.wake_at());
  }
  {  // The command channel closes: drop without a Close frame, then the task ends
    RelayMachine m = connected();
    auto step = m.on_command(kClosed, t0);
    EXPECT_EQ(let_go(step), Close::none);
    EXPECT_EQ(lines(step), (std::vector<std::string>{"[Relay] disconnected"}));
    EXPECT_TRUE(has<relay_act::End>(step));
  }
  {  // ObsStatus is sent as an agent status message
    RelayMachine m = connected();
    auto step = m.on_command(command(relay_cmd::ObsStatus{"disconnected"}), t0);
    EXPECT_EQ(sent(step),
              (std::vector<std::string>{R"({"status":"disconnected","type":"agent_status"})"}));
  }
}

TEST(RelayMachine, CommandsWhileWaitingOrConnecting) {
  RelayMachine m(RelayTiming{10ms, 300ms});
  m.on_command(connect(), t0);
  m.on_attempt_failed({AttemptFailure::Kind::failed, "x"}, t0);
  const auto wake = m.wake_at();
  m.on_command(command(relay_cmd::ObsStatus{"connected"}), t0 + 5ms);
  EXPECT_EQ(m.wake_at(), wake);  // an ObsStatus does not restart the wait
  m.on_command(command(relay_cmd::Disconnect{}), t0 + 5ms);
  EXPECT_EQ(m.state(), State::idle);
  EXPECT_FALSE(m.wake_at());
  EXPECT_TRUE(m.on_timer(*wake, 0).actions.empty());  // a stray timer does nothing

  // While an attempt is under way, a Connect lets it go and dials the new target at once; a
  // Disconnect lets it go; a late result of the old attempt is let go too.
  m.on_command(connect(kUrl, "a"), t0);
  auto step = m.on_command(connect(kUrl, "b"), t0);
  EXPECT_EQ(let_go(step), Close::none);
  EXPECT_TRUE(has<relay_act::Dial>(step));
  step = m.on_command(command(relay_cmd::Disconnect{}), t0);
  EXPECT_EQ(let_go(step), Close::none);
  EXPECT_EQ(m.state(), State::idle);
  EXPECT_EQ(let_go(m.on_attempt_succeeded(t0)), Close::none);
  EXPECT_EQ(m.state(), State::idle);
  EXPECT_TRUE(m.on_attempt_failed({}, t0).actions.empty());
  EXPECT_TRUE(has<relay_act::End>(m.on_command(kClosed, t0)));
}

TEST(RelayMachine, LastObsStateIsResentAfterEveryHandshake) {
  RelayMachine never_told;
  never_told.on_command(connect(), t0);
  EXPECT_TRUE(sent(never_told.on_attempt_succeeded(t0)).empty());

  RelayMachine m;
  m.on_command(command(relay_cmd::ObsStatus{"connected"}), t0);  // told while idle
  m.on_command(connect(), t0);
  EXPECT_EQ(sent(m.on_attempt_succeeded(t0)),
            (std::vector<std::string>{R"({"status":"connected","type":"agent_status"})"}));
  m.on_command(command(relay_cmd::ObsStatus{"disconnected"}), t0);
  m.on_close_frame(1000, t0);
  m.on_command(command(relay_cmd::ObsStatus{"connected"}), t0);  // told while waiting
  m.on_command(command(relay_cmd::ObsStatus{"disconnected"}), t0);
  m.on_timer(*m.wake_at(), 0);
  EXPECT_EQ(sent(m.on_attempt_succeeded(t0)),
            (std::vector<std::string>{R"({"status":"disconnected","type":"agent_status"})"}));
}

TEST(RelayMachine, TheServicesMessagesAndTheCapsOnItsRequests) {
  RelayLimits limits;
  limits.max_answer_backlog = 1000;
  struct Case {
    std::string name;
    std::string text;
    std::size_t backlog;
    std::vector<std::string> sent;
    bool forwarded;
    std::string line;  // the first line, if any
  };
  const std::string id1024(1024, 'i'), id1025(1025, 'i');
  const std::vector<Case> cases = {
      {"a JSON ping", R"({"type":"ping"})", 0, {R"({"type":"pong"})"}, false, ""},
      {"a request",
       R"({"requestType":"GetVersion","correlationId":"c"})",
       1000,
       {},
       true,
       R"([Relay] forwarding to OBS: GetVersion (correlationId="c"))"},
      {"longest id", json{{"requestType", "T"}, {"correlationId", id1024}}.dump(), 0, {}, true, ""},
      {"id too long",
       json{{"requestType", "T"}, {"correlationId", id1025}}.dump(),
       0,
       {},
       false,
       "[Relay] dropped a request: its correlationId is longer than 1024 bytes"},
      {"type too long",
       json{{"requestType", std::string(257, 'T')}, {"correlationId", "c"}}.dump(),
       0,
       {},
       false,
       "[Relay] dropped a request: its requestType is longer than 256 bytes"},
      {"beyond the backlog",
       R"({"requestType":"GetVersion","correlationId":"late"})",
       1001,
       {R"({"correlationId":"late","requestStatus":{"code":207,"comment":"The agent is overloaded: too many answers are waiting for the service","result":false},"responseData":null,"type":"query_response"})"},
       false,
       "[Relay] answered correlationId=late as overloaded: the service has not taken the earlier "
       "answers yet"},
      {"beyond the backlog, no id", R"({"requestType":"GetVersion"})", 1001, {}, true, ""},
      {"junk", "not json", 0, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayMachine m = connected({}, limits);
    auto step = m.on_text(c.text, c.backlog, t0);
    EXPECT_EQ(sent(step), c.sent);
    EXPECT_EQ(has<relay_act::Forward>(step), c.forwarded);
    if (!c.line.empty()) {
      ASSERT_FALSE(lines(step).empty());
      EXPECT_EQ(lines(step).front(), c.line);
    }
  }
}

TEST(RelayMachine, AnswersAreHeldWhileDownWithinTheCapsAndSentAfterTheHandshake) {
  RelayLimits limits;
  limits.max_held_responses = 2;
  limits.max_held_bytes = 10;
  RelayMachine m(RelayTiming{}, limits);
  m.on_command(command(relay_cmd::ObsStatus{"connected"}), t0);
  m.on_command(connect(), t0);
  EXPECT_TRUE(m.on_response("a", "AAAA").actions.empty());
  EXPECT_EQ(lines(m.on_response("big", "BBBBBBB")),  // 4 + 7 bytes: over
            (std::vector<std::string>{"[Relay] dropped the OBS response for correlationId=big: the "
                                      "relay is down and enough answers wait"}));
  EXPECT_TRUE(m.on_response("b", "BB").actions.empty());
  EXPECT_FALSE(lines(m.on_response("c", "C")).empty());  // a third: over
  EXPECT_EQ(m.held(), 2u);
  auto step = m.on_attempt_succeeded(t0);
  EXPECT_EQ(sent(step), (std::vector<std::string>{R"({"status":"connected","type":"agent_status"})",
                                                  "AAAA", "BB"}));
  EXPECT_EQ(lines(step),
            (std::vector<std::string>{"[Relay] connected",
                                      "[Relay] sending OBS response for correlationId=a",
                                      "[Relay] sending OBS response for correlationId=b"}));
  EXPECT_EQ(m.held(), 0u);
  EXPECT_EQ(sent(m.on_response("d", "D")), (std::vector<std::string>{"D"}));
}

TEST(RelayMachine, TheLinkStatesAreToldOncePerChange) {
  RelayMachine m(RelayTiming{250ms, 1000ms});
  std::vector<std::string> told;
  auto keep = [&](const RelayStep& step) {
    for (auto& e : events(step))
      if (e.rfind("relay-link", 0) == 0) told.push_back(e.substr(11));
  };
  keep(m.on_command(command(relay_cmd::Disconnect{}), t0));  // before any link: nothing
  keep(m.on_command(connect(), t0));
  keep(m.on_attempt_succeeded(t0));
  keep(m.on_close_frame(1000, t0));
  keep(m.on_timer(*m.wake_at(), 0));
  keep(m.on_attempt_succeeded(t0));
  keep(m.on_command(command(relay_cmd::Disconnect{}), t0));
  keep(m.on_command(command(relay_cmd::Disconnect{}), t0));  // idle already: nothing
  keep(m.on_command(connect(), t0));
  keep(m.on_attempt_succeeded(t0));
  keep(m.on_close_frame(4000, t0));
  EXPECT_EQ(told, (std::vector<std::string>{R"({"state":"connecting"})", R"({"state":"connected"})",
                                            R"({"retryInSeconds":0.25,"state":"waiting"})",
                                            R"({"state":"connecting"})", R"({"state":"connected"})",
                                            R"({"state":"disconnected"})",
                                            R"({"state":"connecting"})", R"({"state":"connected"})",
                                            R"({"cause":"refused","state":"disconnected"})"}));
  EXPECT_EQ(relay_link_event(RelayLinkState::waiting, 8s, false),
            (json{{"state", "waiting"}, {"retryInSeconds", 8}}));
}

// A silent service: pinged after ping_after of silence, given up pong_within later. Frames do
// not move the timer; it looks at the last one when it fires.
TEST(RelayMachine, ASilentLinkIsPingedThenEnded) {
  const RelayTiming timing{1s, 30s, 15s, 8s, 4s};
  RelayMachine m = connected(timing);
  EXPECT_EQ(m.wake_at(), t0 + 15s);
  m.on_text(R"({"type":"ping"})", 0, t0 + 10s);  // heard: the timer stays
  EXPECT_EQ(m.wake_at(), t0 + 15s);
  auto step = m.on_timer(t0 + 15s, 0);
  EXPECT_FALSE(has<relay_act::Ping>(step));
  EXPECT_EQ(m.wake_at(), t0 + 25s);  // 15 s after what was heard
  step = m.on_timer(t0 + 25s, 0);
  EXPECT_TRUE(has<relay_act::Ping>(step));
  EXPECT_EQ(m.wake_at(), t0 + 33s);
  m.on_heard(t0 + 25s + 40ms);  // the pong
  EXPECT_EQ(m.wake_at(), t0 + 40s + 40ms);
  EXPECT_TRUE(has<relay_act::Ping>(m.on_timer(t0 + 40s + 40ms, 0)));
  step = m.on_timer(t0 + 48s + 40ms, 0);
  EXPECT_EQ(let_go(step), Close::none);
  EXPECT_EQ(lines(step),
            (std::vector<std::string>{
                "[Relay] error: the service sent nothing for 23 s and answered no ping",
                "[Relay] disconnected"}));
  EXPECT_EQ(m.state(), State::waiting);
  EXPECT_EQ(*m.wake_at() - (t0 + 48s + 40ms), 1s);  // redialled under the usual back-off
}

// However the silence falls between the timer's looks, it is noticed within 25 s.
TEST(RelayMachine, SilenceIsNoticedWithinTheBound) {
  for (std::chrono::milliseconds last : {0ms, 1ms, 7000ms, 14999ms}) {
    SCOPED_TRACE(last.count());
    RelayMachine m = connected();
    if (last > 0ms) m.on_heard(t0 + last);
    std::optional<Clock::time_point> ended;
    for (int i = 0; i < 10 && !ended; ++i) {
      const auto at = *m.wake_at();
      if (let_go(m.on_timer(at, 0))) ended = at;
    }
    ASSERT_TRUE(ended);
    EXPECT_LE(*ended - (t0 + last), 25s);
    EXPECT_GE(*ended - (t0 + last), 23s);
  }
}

// Answers still draining to the service move the deadline on; a backlog that stands still
// does not.
TEST(RelayMachine, ADrainingBacklogKeepsTheLinkAStandingOneDoesNot) {
  const RelayTiming timing{1s, 30s, 15s, 8s, 4s};
  RelayMachine m = connected(timing);
  EXPECT_TRUE(has<relay_act::Ping>(m.on_timer(t0 + 15s, 4000)));
  EXPECT_FALSE(let_go(m.on_timer(t0 + 23s, 3000)));
  EXPECT_EQ(m.wake_at(), t0 + 31s);
  EXPECT_FALSE(let_go(m.on_timer(t0 + 31s, 1000)));
  EXPECT_TRUE(let_go(m.on_timer(t0 + 39s, 1000)));
}

TEST(RelayMachine, SleepClosesWithGoingAwayAndWakingDialsAtOnce) {
  const auto suspend = command(power_cmd::Suspend{});
  const auto resume = command(power_cmd::Resume{});
  {  // connected
    RelayMachine m = connected();
    auto step = m.on_command(suspend, t0);
    EXPECT_EQ(let_go(step), Close::going_away);
    EXPECT_EQ(events(step), (std::vector<std::string>{
                                R"(relay-status {"connected":false})",
                                R"(relay-link {"cause":"asleep","state":"disconnected"})"}));
    EXPECT_FALSE(m.wake_at());  // nothing counts down while asleep
    EXPECT_FALSE(has<relay_act::Dial>(m.on_command(connect(kUrl, "renewed"), t0 + 1s)));
    EXPECT_TRUE(m.on_command(command(power_cmd::NetworkChanged{true}), t0 + 1s).actions.empty());
    step = m.on_command(resume, t0 + 3600s);
    EXPECT_TRUE(has<relay_act::Dial>(step));
    EXPECT_EQ(m.target().token, "renewed");
    EXPECT_EQ(events(step), (std::vector<std::string>{R"(relay-link {"state":"connecting"})"}));
  }
  {  // waiting with a long back-off: the wait from before the sleep is not waited out
    RelayMachine m;
    m.on_command(connect(), t0);
    Clock::time_point now = t0;
    waits_after_failures(m, 5, now);
    m.on_attempt_failed({}, now);
    EXPECT_EQ(m.backoff(), 30s);
    m.on_command(suspend, now);
    EXPECT_FALSE(m.wake_at());
    EXPECT_TRUE(has<relay_act::Dial>(m.on_command(resume, now + 1s)));
    EXPECT_EQ(m.backoff(), 1s);
  }
  {  // connecting: the attempt is let go
    RelayMachine m;
    m.on_command(connect(), t0);
    EXPECT_EQ(let_go(m.on_command(suspend, t0)), Close::none);
    EXPECT_EQ(m.state(), State::waiting);
    EXPECT_TRUE(has<relay_act::Dial>(m.on_command(resume, t0)));
  }
  {  // idle, and a Disconnect while asleep: nothing to dial on waking
    RelayMachine m;
    EXPECT_TRUE(m.on_command(suspend, t0).actions.empty());
    EXPECT_TRUE(m.on_command(resume, t0).actions.empty());
    m = connected();
    m.on_command(suspend, t0);
    m.on_command(command(relay_cmd::Disconnect{}), t0);
    EXPECT_FALSE(has<relay_act::Dial>(m.on_command(resume, t0)));
    EXPECT_EQ(m.state(), State::idle);
  }
  {  // woken without having been told of the sleep: the open link is checked at once
    RelayMachine m = connected();
    auto step = m.on_command(resume, t0 + 1s);
    EXPECT_TRUE(has<relay_act::Ping>(step));
    EXPECT_EQ(m.wake_at(), t0 + 5s);
    EXPECT_TRUE(let_go(m.on_timer(t0 + 5s, 0)));
  }
}

TEST(RelayMachine, NetworkChanges) {
  struct Case {
    std::string name;
    bool connected;
    bool available;
    bool dial, ping;
  };
  const std::vector<Case> cases = {
      {"back while waiting", false, true, true, false},
      {"gone while waiting", false, false, false, false},
      {"back while connected", true, true, false, true},
      {"changed while connected", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayMachine m;
    m.on_command(connect(), t0);
    if (c.connected) {
      m.on_attempt_succeeded(t0);
    } else {
      m.on_attempt_failed({}, t0);
    }
    auto step = m.on_command(command(power_cmd::NetworkChanged{c.available}), t0 + 100ms);
    EXPECT_EQ(has<relay_act::Dial>(step), c.dial);
    EXPECT_EQ(has<relay_act::Ping>(step), c.ping);
    if (c.ping) {
      EXPECT_EQ(m.wake_at(), t0 + 4100ms);  // the short deadline
      m.on_heard(t0 + 200ms);               // it answered: the link stays
      EXPECT_EQ(m.wake_at(), t0 + 15200ms);
      EXPECT_FALSE(let_go(m.on_timer(t0 + 4100ms, 0)));
    }
  }
}

TEST(RelayMachine, ARestartAfterAnInternalErrorLetsGoAndGoesOn) {
  RelayMachine m = connected();
  auto step = m.on_restart(t0);
  EXPECT_EQ(let_go(step), Close::none);
  EXPECT_EQ(lines(step), (std::vector<std::string>{"[Relay] disconnected"}));
  EXPECT_EQ(m.state(), State::waiting);
  EXPECT_TRUE(has<relay_act::Dial>(m.on_timer(*m.wake_at(), 0)));
}

}  // namespace
}  // namespace sorvel::relay
