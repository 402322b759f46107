// The relay client against a scripted relay on loopback: every frame, event and log line the
// service and the agent's listeners rely on.

#include "relay_client/relay_harness.hpp"

#include "core/backend_address.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace sorvel::relay::testing {
namespace {

using nlohmann::json;

json status(bool connected) {
  return json{{"connected", connected}};
}

class RelayClientTest : public ::testing::Test {
 protected:
  Runtime runtime;
  ScriptedRelay relay{runtime};

  // Connects a fresh agent and returns the service's side of the connection.
  std::shared_ptr<PeerSession> connected(AgentSide& agent, const std::string& token = "tok",
                                         const std::string& key = "") {
    agent.connect(relay.backend(), token, key);
    auto session = relay.next_session();
    EXPECT_TRUE(session);
    EXPECT_EQ(agent.recorder.wait_for(event("relay-status", status(true))).size(), 1u);
    return session;
  }
};

TEST_F(RelayClientTest, HandshakeCarriesTheHeadersAndConnectedIsAnnounced) {
  AgentSide agent(runtime);
  auto session = connected(agent, "secret-token", "install-key");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->request.target, "/user/obs-agent/relay");
  EXPECT_EQ(session->request.header("authorization"), "Bearer secret-token");
  EXPECT_EQ(session->request.header("api-key"), "install-key");
  EXPECT_EQ(session->request.header("x-agent-version"), kAgentVersion);

  // The log lines and "relay-status" in order; "relay-link" is the window's (its own test).
  std::vector<Recorder::Entry> lines;
  for (auto& e : agent.recorder.all())
    if (e.name != "relay-link") lines.push_back(std::move(e));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].name, "[Relay] connecting to " + relay.backend() + "/user/obs-agent/relay");
  EXPECT_EQ(lines[1].name, "[Relay] connected");
  EXPECT_EQ(lines[2].name, "relay-status");
  // Never a token in a log line.
  for (const auto& e : lines) EXPECT_EQ(e.name.find("secret-token"), std::string::npos);
}

TEST_F(RelayClientTest, NoApiKeyHeaderWithoutAKey) {
  AgentSide agent(runtime);
  auto session = connected(agent, "t", "");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->request.header("api-key"), std::nullopt);
  EXPECT_EQ(session->request.header("authorization"), "Bearer t");
}

TEST_F(RelayClientTest, RequestsTravelToObsAndResponsesComeBackByteForByte) {
  AgentSide agent(runtime);
  auto session = connected(agent);
  ASSERT_TRUE(session);

  relay.send(
      session,
      R"({"correlationId":"id-7","requestData":{"sceneName":"A"},"requestType":"SetCurrentProgramScene"})");
  auto request = agent.next_obs_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request_type, "SetCurrentProgramScene");
  EXPECT_EQ(request->correlation_id, "id-7");
  EXPECT_EQ(request->request_data, (json{{"sceneName", "A"}}));
  EXPECT_EQ(
      agent.recorder
          .wait_for(line(
              "out", R"([Relay] forwarding to OBS: SetCurrentProgramScene (correlationId="id-7"))"))
          .size(),
      1u);

  relay.send(session, R"({"requestType":"GetVersion","correlationId":5})");
  request = agent.next_obs_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->correlation_id, std::nullopt);
  EXPECT_EQ(agent.recorder
                .wait_for(line("out", "[Relay] forwarding to OBS: GetVersion (correlationId=none)"))
                .size(),
            1u);

  agent.respond({"id-7", nullptr, std::nullopt});
  EXPECT_EQ(session->text(),
            R"({"correlationId":"id-7","responseData":null,"type":"query_response"})");
  EXPECT_EQ(
      agent.recorder.wait_for(line("out", "[Relay] sending OBS response for correlationId=id-7"))
          .size(),
      1u);

  agent.respond({"c-2", json{{"obsVersion", "29.0.2"}}, std::nullopt});
  EXPECT_EQ(
      session->text(),
      R"({"correlationId":"c-2","responseData":{"obsVersion":"29.0.2"},"type":"query_response"})");

  // A request OBS refused carries OBS's status, so it cannot pass for a success.
  agent.respond(
      {"c-3", nullptr, json{{"result", false}, {"code", 601}, {"comment", "Scene exists"}}});
  EXPECT_EQ(
      session->text(),
      R"({"correlationId":"c-3","requestStatus":{"code":601,"comment":"Scene exists","result":false},"responseData":null,"type":"query_response"})");

  agent.command(relay_cmd::ObsStatus{"connected"});
  EXPECT_EQ(session->text(), R"({"status":"connected","type":"agent_status"})");
}

TEST_F(RelayClientTest, PingsAreAnswered) {
  AgentSide agent(runtime);
  auto session = connected(agent);
  ASSERT_TRUE(session);
  relay.send(session, R"({"type":"ping","requestType":"GetVersion"})");
  EXPECT_EQ(session->text(), R"({"type":"pong"})");
  EXPECT_FALSE(agent.next_obs_request(200ms));  // a ping is only a ping

  std::string payload = "abc";
  EXPECT_FALSE(runtime.run(session->ws->ping(std::move(payload))));
  EXPECT_EQ(session->pongs.pop(), "abc");
}

TEST_F(RelayClientTest, VersionNoticesReachTheWindow) {
  AgentSide agent(runtime);
  auto session = connected(agent);
  ASSERT_TRUE(session);
  relay.send(session, R"({"type":"version_available","latest_version":5})");  // ignored
  relay.send(session,
             R"({"type":"version_available","latest_version":"1.1.0","windows_download_link":7})");
  relay.send(
      session,
      R"({"type":"version_available","latest_version":"1.2.0","macos_download_link":"https://m","windows_download_link":"https://w"})");
  auto first =
      json{{"latest_version", "1.1.0"}, {"macos_download_link", ""}, {"windows_download_link", ""}};
  auto second = json{{"latest_version", "1.2.0"},
                     {"macos_download_link", "https://m"},
                     {"windows_download_link", "https://w"}};
  EXPECT_EQ(agent.recorder.wait_for(event("version-available", second)).size(), 1u);
  EXPECT_EQ(agent.recorder.count(event("version-available", first)), 1u);
  EXPECT_EQ(
      agent.recorder.count([](const Recorder::Entry& e) { return e.name == "version-available"; }),
      2u);
  EXPECT_EQ(agent.recorder.count(line("out", "[Relay] newer version available: 1.1.0")), 1u);
  EXPECT_EQ(agent.recorder.count(line("out", "[Relay] newer version available: 1.2.0")), 1u);
}

TEST_F(RelayClientTest, RefusingCloseCodesLeaveTheClientIdle) {
  struct Case {
    std::uint16_t code;
    std::string reason, log;
  };
  const std::vector<Case> cases = {
      {1008, "auth_failed", "[Relay] closed: auth failed (1008)"},
      {4000, "version_too_old", "[Relay] closed: version too old (4000)"},
      {4001, "version_blocked", "[Relay] closed: version blocked (4001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    AgentSide agent(runtime);
    auto session = connected(agent);
    ASSERT_TRUE(session);
    relay.next_attempt();
    relay.close(session, c.code);
    auto lost = agent.recorder.wait_for(event("relay-status", status(false)));
    ASSERT_EQ(lost.size(), 1u);
    auto refused =
        agent.recorder.wait_for(event("relay-error", json{{"code", c.code}, {"reason", c.reason}}));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_LE(refused[0].at, lost[0].at);  // the refusal comes before the status
    EXPECT_EQ(agent.recorder.count(line("err", c.log)), 1u);
    EXPECT_EQ(agent.recorder.count(line("out", "[Relay] disconnected")), 1u);

    // Well past several back-offs, no new attempt; a Connect brings the client back.
    EXPECT_FALSE(relay.next_attempt(600ms));
    agent.connect(relay.backend(), "fresh");
    auto again = relay.next_session();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->request.header("authorization"), "Bearer fresh");
    relay.next_attempt();
  }
}

TEST_F(RelayClientTest, OrdinaryEndsReconnectAfterTheInitialBackoff) {
  AgentSide agent(runtime);
  auto session = connected(agent);
  ASSERT_TRUE(session);
  relay.close(session, 1000);
  auto lost = agent.recorder.wait_for(event("relay-status", status(false)));
  ASSERT_EQ(lost.size(), 1u);
  auto second = relay.next_session();
  ASSERT_TRUE(second);
  EXPECT_GE(second->accepted_at - lost[0].at, 50ms);
  EXPECT_EQ(agent.recorder.count([](const Recorder::Entry& e) { return e.name == "relay-error"; }),
            0u);

  // The service vanishing without a Close frame is an ordinary end too.
  runtime.run([](std::shared_ptr<net::WsConnection> ws) -> asio::awaitable<void> {
    ws->drop();
    co_return;
  }(second->ws));
  EXPECT_EQ(agent.recorder.wait_for(event("relay-status", status(false)), 2).size(), 2u);
  EXPECT_TRUE(relay.next_session());
}

TEST_F(RelayClientTest, ForbiddenKeepsRetryingWithBackoff) {
  relay.refuse_with(403);
  AgentSide agent(runtime, RelayTiming{20ms, 160ms});
  agent.connect(relay.backend(), "old");
  const std::vector<std::chrono::milliseconds> waits = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms};
  std::vector<Clock::time_point> at;
  for (std::size_t i = 0; i <= waits.size(); ++i) {
    auto attempt = relay.next_attempt();
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->request.header("authorization"), "Bearer old");
    at.push_back(attempt->at);
  }
  for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_GE(at[i + 1] - at[i], waits[i]) << i;
  auto refusals = agent.recorder.wait_for(
      event("relay-error", json{{"code", 403}, {"reason", "unauthorized"}}), waits.size() + 1);
  EXPECT_GE(refusals.size(), waits.size() + 1);
  EXPECT_GE(agent.recorder.count(line("err", "[Relay] connect rejected: 403 Forbidden")),
            waits.size() + 1);
  // Never a status event for an attempt that failed.
  EXPECT_EQ(agent.recorder.count([](const Recorder::Entry& e) { return e.name == "relay-status"; }),
            0u);

  // A new Connect is tried at once with the new token, and the back-off starts again.
  relay.refuse_with(0);
  agent.connect(relay.backend(), "new");
  auto session = relay.next_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->request.header("authorization"), "Bearer new");
}

TEST_F(RelayClientTest, ConnectWhileConnectedClosesAndReconnectsWithTheNewToken) {
  AgentSide agent(runtime, RelayTiming{300ms, 1200ms});
  auto first = connected(agent, "old");
  ASSERT_TRUE(first);
  agent.connect(relay.backend(), "new");

  auto frame = first->frames.pop();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, net::Frame::Kind::close);
  EXPECT_TRUE(frame->close_code == 1005 || frame->close_code == 0) << frame->close_code;
  auto lost = agent.recorder.wait_for(event("relay-status", status(false)));
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(agent.recorder.count(line("out", "[Relay] disconnected")), 1u);

  auto second = relay.next_session();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request.header("authorization"), "Bearer new");
  EXPECT_GE(second->accepted_at - lost[0].at, 300ms);
}

TEST_F(RelayClientTest, DisconnectClosesAndStaysIdle) {
  AgentSide agent(runtime);
  agent.command(relay_cmd::Disconnect{});  // while idle: nothing at all
  auto session = connected(agent);
  ASSERT_TRUE(session);
  EXPECT_EQ(agent.recorder.count([](const Recorder::Entry& e) { return e.name == "relay-status"; }),
            1u);
  relay.next_attempt();

  agent.command(relay_cmd::Disconnect{});
  auto frame = session->frames.pop();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, net::Frame::Kind::close);
  EXPECT_TRUE(frame->close_code == 1005 || frame->close_code == 0) << frame->close_code;
  EXPECT_EQ(agent.recorder.wait_for(event("relay-status", status(false))).size(), 1u);
  EXPECT_FALSE(relay.next_attempt(500ms));
}

// "relay-link" tells the window what the link does and how long a back-off waits, once for each
// change; a Disconnect and a refusal are told apart.
TEST_F(RelayClientTest, TheLinkStatesReachTheWindowWithTheBackoff) {
  const auto link = [](const std::string& state) {
    return event("relay-link", {{"state", state}});
  };
  const auto links = [](const Recorder& recorder) {
    std::vector<json> out;
    for (const auto& e : recorder.all())
      if (e.name == "relay-link") out.push_back(e.payload);
    return out;
  };
  AgentSide agent(runtime, RelayTiming{250ms, 1000ms});
  agent.command(relay_cmd::Disconnect{});  // before any link: nothing to tell
  auto session = connected(agent);
  ASSERT_TRUE(session);
  ASSERT_EQ(agent.recorder.wait_for(link("connected")).size(), 1u);
  relay.next_attempt();

  // An ordinary end waits the back-off (a fraction of a second here), then dials again.
  relay.close(session, 1000);
  ASSERT_TRUE(relay.next_session());
  ASSERT_EQ(agent.recorder.wait_for(link("connected"), 2).size(), 2u);
  relay.next_attempt();

  agent.command(relay_cmd::Disconnect{});
  ASSERT_EQ(agent.recorder.wait_for(link("disconnected")).size(), 1u);
  EXPECT_EQ(links(agent.recorder),
            (std::vector<json>{{{"state", "connecting"}},
                               {{"state", "connected"}},
                               {{"state", "waiting"}, {"retryInSeconds", 0.25}},
                               {{"state", "connecting"}},
                               {{"state", "connected"}},
                               {{"state", "disconnected"}}}));

  // The service's refusal leaves the client idle too, and says so.
  agent.connect(relay.backend(), "again");
  auto third = relay.next_session();
  ASSERT_TRUE(third);
  ASSERT_EQ(agent.recorder.wait_for(link("connected"), 3).size(), 3u);
  relay.next_attempt();
  relay.close(third, 4000);
  EXPECT_EQ(agent.recorder
                .wait_for(event("relay-link", {{"state", "disconnected"}, {"cause", "refused"}}))
                .size(),
            1u);

  // Whole seconds with the default timing.
  EXPECT_EQ(relay_link_event(RelayLinkState::waiting, 8s, false),
            (json{{"state", "waiting"}, {"retryInSeconds", 8}}));
}

TEST_F(RelayClientTest, DisconnectEndsAWaitToRetry) {
  relay.refuse_with(403);
  AgentSide agent(runtime, RelayTiming{1s, 4s});
  agent.connect(relay.backend());
  ASSERT_TRUE(relay.next_attempt());
  agent.recorder.wait_for(event("relay-error", json{{"code", 403}, {"reason", "unauthorized"}}));
  agent.command(relay_cmd::Disconnect{});
  EXPECT_FALSE(relay.next_attempt(1500ms));
}

TEST_F(RelayClientTest, ResponsesProducedWhileDownAreSentAfterReconnecting) {
  AgentSide agent(runtime);
  auto session = connected(agent);
  ASSERT_TRUE(session);
  relay.refuse_with(503);  // the next attempts fail until the service is back
  relay.close(session, 1001);
  agent.recorder.wait_for(event("relay-status", status(false)));
  relay.next_attempt();
  ASSERT_TRUE(relay.next_attempt());  // a failed attempt: the client is now down and waiting

  agent.respond({"late-1", json{{"k", 1}}, std::nullopt});
  agent.respond({"late-2", nullptr, std::nullopt});
  relay.refuse_with(0);
  auto again = relay.next_session();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text(),
            R"({"correlationId":"late-1","responseData":{"k":1},"type":"query_response"})");
  EXPECT_EQ(again->text(),
            R"({"correlationId":"late-2","responseData":null,"type":"query_response"})");
}

TEST_F(RelayClientTest, TheLastObsStateIsSentAfterEveryHandshake) {
  AgentSide agent(runtime);
  auto fresh = connected(agent);  // never told: nothing is sent
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->text(300ms));
  agent.command(relay_cmd::Disconnect{});
  agent.recorder.wait_for(event("relay-status", status(false)));

  agent.command(relay_cmd::ObsStatus{"connected"});  // told while idle
  agent.connect(relay.backend());
  auto session = relay.next_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->text(), R"({"status":"connected","type":"agent_status"})");

  ASSERT_TRUE(relay.next_attempt());
  ASSERT_TRUE(relay.next_attempt());
  relay.refuse_with(503);
  relay.close(session, 1000);
  agent.recorder.wait_for(event("relay-status", status(false)), 2);
  agent.command(relay_cmd::ObsStatus{"disconnected"});  // told while down
  // The second failed attempt follows a wait that has taken the command.
  ASSERT_TRUE(relay.next_attempt());
  ASSERT_TRUE(relay.next_attempt());
  relay.refuse_with(0);
  auto again = relay.next_session();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text(), R"({"status":"disconnected","type":"agent_status"})");
}

TEST_F(RelayClientTest, AnEmptyUrlFailsToBuildAndThenIdles) {
  AgentSide agent(runtime);
  agent.connect("");
  EXPECT_EQ(
      agent.recorder.wait_for(line("out", "[Relay] connecting to /user/obs-agent/relay")).size(),
      1u);
  EXPECT_EQ(
      agent.recorder.wait_for(line_starting("err", "[Relay] failed to build request: ")).size(),
      1u);
  std::this_thread::sleep_for(400ms);  // several back-offs: still one attempt
  EXPECT_EQ(agent.recorder.count(line("out", "[Relay] connecting to /user/obs-agent/relay")), 1u);
}

// The handshake carries the access token and the API key: never in clear past this computer.
TEST_F(RelayClientTest, ClearTextToAnotherHostIsRefusedBeforeConnecting) {
  AgentSide agent(runtime);
  agent.connect("ws://sorvel.invalid:" + std::to_string(relay.port()));
  EXPECT_EQ(agent.recorder
                .wait_for(line("err", "[Relay] not connecting: " + std::string(kClearTextRefused)))
                .size(),
            1u);
  EXPECT_EQ(agent.recorder.count(line_starting("err", "[Relay] connect failed: ")), 0u)
      << "refused before the name was looked up";
}

TEST_F(RelayClientTest, OtherSchemesFailToConnectAndRetry) {
  AgentSide agent(runtime);
  agent.connect("https://127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(agent.recorder.wait_for(line_starting("err", "[Relay] connect failed: "), 2).size(),
            2u);
  EXPECT_FALSE(relay.next_attempt(100ms));
}

TEST_F(RelayClientTest, ClosingTheCommandChannelEndsTheTask) {
  AgentSide agent(runtime);
  auto session = connected(agent);
  ASSERT_TRUE(session);
  agent.close_commands();
  EXPECT_TRUE(agent.ended());
  EXPECT_EQ(agent.recorder.count(event("relay-status", status(false))), 1u);
  EXPECT_EQ(agent.recorder.count(line("out", "[Relay] disconnected")), 1u);
  auto frame = session->frames.pop();  // dropped without a Close frame
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->kind, net::Frame::Kind::close);
}

TEST_F(RelayClientTest, IdleAndWaitingClientsEndWithTheChannelToo) {
  AgentSide idle(runtime);
  idle.close_commands();
  EXPECT_TRUE(idle.ended());

  relay.refuse_with(403);
  AgentSide waiting(runtime, RelayTiming{5s, 5s});
  waiting.connect(relay.backend());
  ASSERT_TRUE(relay.next_attempt());
  waiting.recorder.wait_for(line("err", "[Relay] connect rejected: 403 Forbidden"));
  waiting.close_commands();
  EXPECT_TRUE(waiting.ended(3s));  // well before the 5 s back-off
}

TEST_F(RelayClientTest, JunkFromTheServiceIsIgnored) {
  AgentSide agent(runtime);
  auto session = connected(agent);
  ASSERT_TRUE(session);
  relay.send(session, "not json");
  relay.send(session, R"({"type":"query_response"})");
  relay.send(session, "[1,2]");
  std::string binary = "\x01\x02";
  EXPECT_FALSE(runtime.run(session->ws->write_binary(std::move(binary))));
  relay.send(session, R"({"type":"ping"})");
  EXPECT_EQ(session->text(), R"({"type":"pong"})");
  EXPECT_FALSE(agent.next_obs_request(100ms));
}

// A relay that accepts TCP and never completes the upgrade: the attempt ends at the bound with a
// plain line, and the client tries again.
TEST_F(RelayClientTest, ASilentUpgradeEndsAtTheBoundAndIsRetried) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  std::function<void()> accept_next = [&] {
    held.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    acceptor.async_accept(*held.back(), [&](boost::system::error_code ec) {
      if (!ec) accept_next();
    });
  };
  accept_next();
  std::thread server([&] { io.run_for(std::chrono::seconds(30)); });
  {
    AgentSide agent(runtime, {50ms, 400ms},
                    [](RelayClientOptions& o) { o.connect_timeout = 300ms; });
    agent.connect("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    const std::string line =
        "[Relay] connect failed: the service did not complete the connection within 300 ms";
    EXPECT_EQ(agent.recorder.wait_for(::sorvel::relay::testing::line("err", line), 2).size(), 2u);
    EXPECT_EQ(agent.recorder.count(event("relay-status", status(true))), 0u);
  }
  io.stop();
  server.join();
}

// A service that stops reading while the agent writes large answers: the connection ends (a
// write overdue, or too much waiting to be written) and is dialled again.
TEST_F(RelayClientTest, AServiceThatStopsReadingIsDroppedAndRedialled) {
  struct Case {
    std::string name;
    std::function<void(RelayClientOptions&)> adjust;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"write overdue", [](RelayClientOptions& o) { o.write_timeout = 300ms; },
       "[Relay] error: the service took no data for 300 ms"},
      {"queue full",
       [](RelayClientOptions& o) {
         o.write_timeout = 60s;
         o.max_queued_bytes = 8 * 1024 * 1024;
       },
       "[Relay] error: the service stopped taking our answers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    ScriptedRelay silent(rt);
    silent.stop_reading();
    AgentSide agent(rt, {50ms, 400ms}, c.adjust);
    agent.connect(silent.backend());
    ASSERT_TRUE(silent.next_session());
    ASSERT_EQ(agent.recorder.wait_for(event("relay-status", status(true))).size(), 1u);
    const std::string big(1024 * 1024, 'x');
    // More than the socket's buffers hold (Wine's take more than Linux's) and the queue's cap.
    // append, not "c" + …: GCC 12 at -O3 warns wrongly on a literal put before a temporary.
    for (int i = 0; i < 64; ++i)
      agent.respond({std::string("c").append(std::to_string(i)), json{{"d", big}}});
    // Answers still on their way when the connection ended may fill the next one too (slow
    // under TSan): at least this one line, and at most one per connection that ended (below).
    EXPECT_GE(agent.recorder.wait_for(::sorvel::relay::testing::line("err", c.line)).size(), 1u);
    EXPECT_GE(agent.recorder.wait_for(event("relay-status", status(false))).size(), 1u);
    auto again = silent.next_session();  // dialled again
    ASSERT_TRUE(again);
    ASSERT_GE(agent.recorder.wait_for(event("relay-status", status(true)), 2).size(), 2u);
    agent.command(relay_cmd::Disconnect{});  // a command acts at once
    EXPECT_GE(agent.recorder.wait_for(event("relay-status", status(false)), 2).size(), 2u);
    EXPECT_LE(agent.recorder.count(line_starting("err", "[Relay] error")),
              agent.recorder.count(event("relay-status", status(false))));
  }
}

// Large answers (256 KiB to 4 MiB) to a service that pauses reading for less than the write
// bound, or reads slowly all along: nothing is lost, every answer arrives in order on the same
// connection, and the client still answers a ping at once.
TEST_F(RelayClientTest, AServiceThatPausesOrReadsSlowlyGetsEveryAnswerInOrder) {
  struct Case {
    std::string name;
    Clock::duration pause, gap, write_bound;
    std::vector<std::size_t> sizes;
  };
  const std::size_t KiB = 1024, MiB = 1024 * 1024;
  const std::vector<Case> cases = {
      // The pause is a tenth of its bound; the slow reader's transfer lasts longer than its bound.
      {"pause", 500ms, 0ms, 5s, {4 * MiB, 256 * KiB, 1 * MiB, 4 * MiB, 4 * MiB, 2 * MiB, 4 * MiB}},
      {"slow reader", 0ms, 100ms, 2s, std::vector<std::size_t>(30, 256 * KiB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    ScriptedRelay paced(rt);
    paced.read_at_pace(c.pause, c.gap);
    // The write bound is shorter than the whole transfer, longer than the pause.
    AgentSide agent(rt, {50ms, 400ms}, [&c](RelayClientOptions& o) {
      o.write_timeout = c.write_bound;
      o.max_answer_backlog = 64 * 1024 * 1024;
    });
    agent.connect(paced.backend());
    auto session = paced.next_session();
    ASSERT_TRUE(session);
    ASSERT_EQ(agent.recorder.wait_for(event("relay-status", status(true))).size(), 1u);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      agent.respond(
          {std::string("c").append(std::to_string(i)), json{{"d", std::string(c.sizes[i], 'x')}}});
    }
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      auto frame = session->frames.pop();
      ASSERT_TRUE(frame) << "answer " << i;
      if (!frame->is_text()) {
        for (auto& e : agent.recorder.all()) {
          if (e.kind == "err") ADD_FAILURE() << e.name;
        }
      }
      ASSERT_TRUE(frame->is_text())
          << "answer " << i << " kind " << int(frame->kind) << " " << frame->error.message();
      auto text = std::optional<std::string>(frame->data);
      auto answer = json::parse(*text);
      EXPECT_EQ(answer["correlationId"], std::string("c").append(std::to_string(i)));
      EXPECT_EQ(answer["responseData"]["d"].get<std::string>().size(), c.sizes[i]);
    }
    paced.send(session, R"({"type":"ping"})");
    EXPECT_EQ(session->text(), R"({"type":"pong"})");
    EXPECT_EQ(agent.recorder.count(event("relay-status", status(false))), 0u);
    EXPECT_EQ(agent.recorder.count(line_starting("err", "[Relay] error")), 0u);
  }
}

// While more answers wait for a slow service than the backlog cap, a new request is answered at
// once as overloaded and never reaches OBS; the answers already waiting still arrive.
TEST_F(RelayClientTest, ARequestBeyondTheAnswerBacklogIsAnsweredAsOverloaded) {
  Runtime rt;
  ScriptedRelay paced(rt);
  paced.read_at_pace(1500ms, 0ms);
  AgentSide agent(rt, {50ms, 400ms}, [](RelayClientOptions& o) {
    o.write_timeout = 10s;
    o.max_answer_backlog = 1024 * 1024;
  });
  agent.connect(paced.backend());
  auto session = paced.next_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(agent.recorder.wait_for(event("relay-status", status(true))).size(), 1u);
  // More than the sockets hold.
  std::vector<std::string> want;
  for (int i = 0; i < 16; ++i) {
    want.push_back(std::string("c").append(std::to_string(i)));
    agent.respond({want.back(), json{{"d", std::string(1024 * 1024, 'x')}}});
  }
  want.push_back("late");
  paced.send(session, R"({"requestType":"GetSourceScreenshot","correlationId":"late"})");
  EXPECT_EQ(agent.recorder
                .wait_for(line("err",
                               "[Relay] answered correlationId=late as overloaded: the service has "
                               "not taken the earlier answers yet"))
                .size(),
            1u);
  EXPECT_FALSE(agent.next_obs_request(100ms));
  std::vector<std::string> ids;
  json late;
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto text = session->text();
    ASSERT_TRUE(text);
    auto answer = json::parse(*text);
    ids.push_back(answer["correlationId"]);
    if (ids.back() == "late") late = answer;
  }
  EXPECT_EQ(ids, want);
  EXPECT_EQ(late["requestStatus"]["code"], 207);
  EXPECT_EQ(late["requestStatus"]["result"], false);
  // With the backlog gone, requests go to OBS again.
  paced.send(session, R"({"requestType":"GetVersion","correlationId":"next"})");
  auto forwarded = agent.next_obs_request();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->correlation_id, "next");
}

// A token longer than a header value may be: the handshake goes ahead without it, and the client
// lives on.
TEST_F(RelayClientTest, ATokenTooLongForAHeaderIsLeftOut) {
  AgentSide agent(runtime);
  auto session = connected(agent, std::string(70000, 't'), "key");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->request.header("authorization"), std::nullopt);
  EXPECT_EQ(session->request.header("api-key"), "key");
  relay.send(session, R"({"type":"ping"})");
  EXPECT_EQ(session->text(), R"({"type":"pong"})");
}

// Requests whose id or type cannot be answered sensibly are dropped with one line each.
TEST_F(RelayClientTest, OversizedIdsAndTypesAreDroppedWithOneLine) {
  AgentSide agent(runtime);
  auto session = connected(agent);
  ASSERT_TRUE(session);
  const std::string long_id(1025, 'i'), long_type(257, 'T');
  relay.send(session, json{{"requestType", "GetVersion"}, {"correlationId", long_id}}.dump());
  relay.send(session, json{{"requestType", long_type}, {"correlationId", "c"}}.dump());
  relay.send(session,
             json{{"requestType", std::string(256, 'T')}, {"correlationId", std::string(1024, 'i')}}
                 .dump());
  auto request = agent.next_obs_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request_type.size(), 256u);
  EXPECT_EQ(agent.recorder.count(::sorvel::relay::testing::line(
                "err", "[Relay] dropped a request: its correlationId is longer than 1024 bytes")),
            1u);
  EXPECT_EQ(agent.recorder.count(::sorvel::relay::testing::line(
                "err", "[Relay] dropped a request: its requestType is longer than 256 bytes")),
            1u);
  EXPECT_FALSE(agent.next_obs_request(200ms));
}

// A flood of maximum-size frames that parse into huge values is never parsed: nothing reaches
// OBS, pings are still answered, a Disconnect acts at once, and a frame over the limit ends the
// connection.
TEST_F(RelayClientTest, AFloodOfLargeFramesIsNotParsedAndCommandsStillAct) {
  AgentSide agent(runtime, {50ms, 400ms},
                  [](RelayClientOptions& o) { o.max_message = 1024 * 1024; });
  auto session = connected(agent);
  ASSERT_TRUE(session);
  std::string array = "[";
  while (array.size() < 1024 * 1024 - 4) array += "{},";
  array += "{}]";
  std::string object = R"({"requestType":"X","correlationId":"c","requestData":{"a":[)";
  while (object.size() < 1024 * 1024 - 8) object += "{},";
  object += "{}]}}";
  for (int i = 0; i < 10; ++i) {
    relay.send(session, array);
    relay.send(session, object);
  }
  relay.send(session, R"({"type":"ping"})");
  EXPECT_EQ(session->text(), R"({"type":"pong"})");
  EXPECT_FALSE(agent.next_obs_request(100ms));
  agent.command(relay_cmd::Disconnect{});
  auto closed = session->frames.pop();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, net::Frame::Kind::close);

  // Over the limit: the connection ends and, with a target set, is dialled again.
  agent.connect(relay.backend());
  auto next = relay.next_session();
  ASSERT_TRUE(next);
  relay.send(next, std::string(1024 * 1024 + 1, ' '));
  EXPECT_TRUE(relay.next_session());
}

}  // namespace
}  // namespace sorvel::relay::testing
