// The OBS client against the fake obs-websocket server, over loopback, with short durations.

#include "freezing_proxy.hpp"
#include "obs_client/messages.hpp"
#include "obs_test_support.hpp"
#include "support/fake_obs.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

namespace sorvel::obs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::FakeObs;
using test::FakeObsOptions;
using test::kConnected;
using test::kDisconnected;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

ObsClientConfig fast() {
  ObsClientConfig c;
  c.retry_delay = 100ms;
  c.retry_max = 400ms;
  c.connect_bound = 5s;  // generous: the machine is shared
  return c;
}

FakeObsOptions with_password(std::string password) {
  FakeObsOptions o;
  o.password = std::move(password);
  return o;
}

std::uint16_t closed_port(asio::io_context& ioc) {
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Long enough for a retry that must not happen to show itself (several retry delays).
void quiet_period() {
  std::this_thread::sleep_for(600ms);
}

class ObsClientTest : public ::testing::Test {
 protected:
  test::AsyncRuntime rt;
};

TEST(ObsClientSchedule, RetryDelaysDoubleUpToTheCap) {
  ObsTiming c;  // the defaults: 5 s doubling up to 60 s
  std::vector<long> seconds;
  for (unsigned attempt = 0; attempt < 8; ++attempt) {
    seconds.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(retry_delay(attempt, c)).count());
  }
  EXPECT_THAT(seconds, ElementsAre(5, 10, 20, 40, 60, 60, 60, 60));
  EXPECT_EQ(retry_delay(1000, c), std::chrono::seconds(60));
  EXPECT_EQ(c.connect_bound, std::chrono::seconds(10));
}

// The "obs-link" payloads of a client, parsed.
std::vector<json> links(const test::ObsClientHarness& client) {
  std::vector<json> out;
  for (const auto& text : client.events->of("obs-link")) out.push_back(json::parse(text));
  return out;
}

TEST_F(ObsClientTest, ConnectsWithThePassword) {
  FakeObs obs(rt.executor(), with_password("harness-pw"));
  test::ObsClientHarness client(rt, fast());
  client.connect(obs.port(), "harness-pw");
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  EXPECT_THAT(client.events->of("obs-status"), ElementsAre(kConnected));
  EXPECT_THAT(client.out.all(), ElementsAre("[OBS] connected, rpcVersion=1"));
  EXPECT_THAT(client.err.all(), IsEmpty());
  auto identifies = obs.identifies();
  ASSERT_EQ(identifies.size(), 1u);
  EXPECT_EQ(identifies[0]["d"]["authentication"],
            compute_authentication("harness-pw", "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=",
                                   "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="));
}

TEST_F(ObsClientTest, ConnectsWithoutAuthenticationWhenOff) {
  FakeObs obs(rt.executor(), {});
  test::ObsClientHarness client(rt, fast());
  client.connect(obs.port(), "ignored-password");
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  EXPECT_EQ(obs.identifies().at(0).dump(), R"({"d":{"rpcVersion":1},"op":1})");
}

// Whatever makes an attempt fail, the client retries with doubling waits and says why; only the
// failures to reach OBS at all are logged (a refused password is OBS's answer, not an error).
TEST_F(ObsClientTest, FailedAttemptsAreRetriedWithBackoffAndAnnounced) {
  struct Case {
    std::string name;
    std::optional<FakeObsOptions> obs;  // none: nothing listens
    std::string password;
    std::string cause;
    bool logged;
    // Short only where the bound is what fails the attempt: elsewhere a busy machine must not
    // turn the expected cause into a time-out.
    std::chrono::milliseconds connect_bound = 10s;
  };
  FakeObsOptions silent;
  silent.never_hello = true;
  std::vector<Case> cases = {
      {"refused", with_password("right"), "wrong", "password-refused", false},
      {"missing", with_password("right"), "", "password-missing", false},
      {"not running", std::nullopt, "pw", "not-running", true},
      {"silent", silent, "", "timed-out", true, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeObs> obs;
    if (c.obs) obs = std::make_unique<FakeObs>(rt.executor(), *c.obs);
    auto config = fast();
    config.connect_bound = c.connect_bound;
    test::ObsClientHarness client(rt, config);
    client.connect(obs ? obs->port() : closed_port(rt.context()), c.password);
    // Three failed attempts: waits of 100, 200 and 400 ms.
    ASSERT_TRUE(eventually([&] { return links(client).size() >= 6; }));
    auto seen = links(client);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(seen[2 * i]["state"], "connecting");
      EXPECT_EQ(seen[2 * i + 1]["state"], "waiting");
      EXPECT_EQ(seen[2 * i + 1]["cause"], c.cause);
      EXPECT_EQ(seen[2 * i + 1]["host"], "127.0.0.1");
    }
    EXPECT_EQ(seen[1]["retryInSeconds"], 0.1);
    EXPECT_EQ(seen[3]["retryInSeconds"], 0.2);
    EXPECT_EQ(seen[5]["retryInSeconds"], 0.4);
    EXPECT_EQ(client.status_count(), 0u);
    EXPECT_THAT(client.out.all(), IsEmpty());
    if (c.logged) {
      EXPECT_GE(client.err.count_starting("[OBS] connect failed: "), 3u);
    } else {
      EXPECT_THAT(client.err.all(), IsEmpty());
    }
    // A Disconnect ends the retrying at once.
    client.send(obs_cmd::Disconnect{});
    ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
    // "obs-link" may come a moment after "obs-status".
    EXPECT_TRUE(eventually([&] {
      auto seen_now = links(client);
      return !seen_now.empty() && seen_now.back()["state"] == "disconnected";
    }));
    auto attempts = obs ? obs->connections() : 0;
    quiet_period();
    if (obs) {
      EXPECT_EQ(obs->connections(), attempts);
    }
  }
}

// The agent starts at login before OBS: it keeps trying until OBS is there.
TEST_F(ObsClientTest, ConnectsOnceObsStartsLater) {
  auto port = closed_port(rt.context());
  test::ObsClientHarness client(rt, fast());
  client.connect(port);
  ASSERT_TRUE(eventually([&] { return client.err.all().size() >= 3; }));
  FakeObsOptions o;
  o.port = port;
  FakeObs obs(rt.executor(), o);
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  EXPECT_THAT(client.events->of("obs-status"), ElementsAre(kConnected));
  // "obs-link" may come a moment after "obs-status".
  ASSERT_TRUE(eventually([&] {
    auto seen = links(client);
    return !seen.empty() && seen.back()["state"] == "connected";
  }));
  auto last = links(client).back();
  EXPECT_EQ(last, json({{"host", "127.0.0.1"},
                        {"obsWebSocketVersion", "5.1.0"},
                        {"port", port},
                        {"state", "connected"}}));
}

TEST_F(ObsClientTest, EmptyHostFailsOnceWithoutRetry) {
  test::ObsClientHarness client(rt, fast());
  client.connect(4455, "", "");
  ASSERT_TRUE(eventually([&] { return client.err.all().size() == 1; }));
  quiet_period();
  EXPECT_THAT(client.err.all(), ElementsAre(StartsWith("[OBS] connect failed: invalid address")));
  EXPECT_EQ(links(client).back()["state"], "disconnected");
}

// A frozen OBS (accepts, never speaks or never answers) cannot hold a Disconnect up.
TEST_F(ObsClientTest, FrozenObsDoesNotHoldUpDisconnect) {
  for (bool identified : {false, true}) {
    SCOPED_TRACE(identified);
    FakeObsOptions o;
    o.never_hello = !identified;
    o.reverse_batches = 1000;  // identified: answers held for ever
    FakeObs obs(rt.executor(), o);
    auto config = fast();
    config.connect_bound = 60s;
    test::ObsClientHarness client(rt, config);
    client.connect(obs.port());
    ASSERT_TRUE(eventually([&] { return obs.connections() == 1; }));
    if (identified) {
      ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
      for (int i = 0; i < 10; ++i) client.request("GetVersion", std::to_string(i));
      ASSERT_TRUE(eventually([&] { return obs.requests().size() == 10; }));
    }
    client.send(obs_cmd::Disconnect{});
    ASSERT_TRUE(eventually([&] { return links(client).back()["state"] == "disconnected"; }));
    EXPECT_EQ(client.events->of("obs-status").back(), kDisconnected);
    EXPECT_THAT(client.err.all(), IsEmpty());
  }
}

TEST_F(ObsClientTest, ThirtyTwoInFlightAnsweredOutOfOrderWithEvents) {
  FakeObsOptions o;
  o.reverse_batches = 32;
  o.interleave_events = true;
  FakeObs obs(rt.executor(), o);
  test::ObsClientHarness client(rt, fast());
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 32; ++i) {
      std::string n = std::to_string(round) + "-" + std::to_string(i);
      client.request("Echo", "corr-" + n, json{{"n", n}});
    }
    auto got = client.take_responses(32);
    ASSERT_EQ(got.size(), 32u);
    std::map<std::string, json> by_id;
    for (auto& r : got) {
      EXPECT_FALSE(r.request_status);
      EXPECT_TRUE(by_id.emplace(r.correlation_id, r.response_data).second) << r.correlation_id;
    }
    for (int i = 0; i < 32; ++i) {
      std::string n = std::to_string(round) + "-" + std::to_string(i);
      EXPECT_EQ(by_id["corr-" + n], json({{"n", n}}));
    }
    // Answered last first: the first response is the last request's.
    EXPECT_EQ(got.front().correlation_id, "corr-" + std::to_string(round) + "-31");
  }
  // Every request got a fresh id.
  std::set<std::string> ids;
  for (auto& r : obs.requests()) ids.insert(r["d"]["requestId"].get<std::string>());
  EXPECT_EQ(ids.size(), 96u);
}

TEST_F(ObsClientTest, ManyInFlightAnsweredInOrderWithoutLoss) {
  FakeObs obs(rt.executor(), {});
  test::ObsClientHarness client(rt, fast());
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) client.request("Echo", std::to_string(i), json{{"i", i}});
  auto got = client.take_responses(kCount);
  ASSERT_EQ(got.size(), std::size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i].correlation_id, std::to_string(i));  // in OBS's (here: request) order
    EXPECT_EQ(got[i].response_data, json({{"i", i}}));
  }
}

// What waits for OBS is capped in number and in bytes, while identifying and while OBS holds
// its answers; a request beyond a cap is answered at once as overloaded and never reaches OBS.
TEST_F(ObsClientTest, RequestsBeyondTheCapsAreRefusedAtOnce) {
  const json overloaded = {
      {"code", 207}, {"comment", std::string(kOverloadedComment)}, {"result", false}};
  for (bool by_bytes : {false, true}) {
    SCOPED_TRACE(by_bytes);
    FakeObsOptions o;
    o.reverse_batches = 1000;  // answers held for ever
    FakeObs obs(rt.executor(), o);
    auto config = fast();
    if (by_bytes) {
      config.max_waiting_bytes = 4 * 1024;  // about four of the requests below
    } else {
      config.max_waiting_requests = 4;
    }
    test::ObsClientHarness client(rt, config);
    client.connect(obs.port());
    ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
    const std::string filler(by_bytes ? 900 : 10, 'x');
    for (int i = 0; i < 10; ++i) client.request("Echo", std::to_string(i), json{{"f", filler}});
    auto refused = client.take_responses(6);
    ASSERT_EQ(refused.size(), 6u);
    for (auto& r : refused) {
      EXPECT_EQ(r.request_status, overloaded) << r.correlation_id;
      EXPECT_TRUE(r.response_data.is_null());
    }
    EXPECT_EQ(refused.front().correlation_id, "4");
    ASSERT_TRUE(eventually([&] { return obs.requests().size() == 4; }));
    quiet_period();
    EXPECT_EQ(obs.requests().size(), 4u);
  }
}

// Large requests (256 KiB to 4 MiB) to an OBS that pauses reading for less than the write
// bound, or reads slowly all along: every answer comes back in order on the same connection.
TEST_F(ObsClientTest, AnObsThatPausesOrReadsSlowlyAnswersEveryRequestInOrder) {
  struct Case {
    std::string name;
    std::chrono::milliseconds pause, gap, write_bound;
    std::vector<std::size_t> sizes;
  };
  const std::size_t KiB = 1024, MiB = 1024 * 1024;
  const std::vector<Case> cases = {
      // A peer that parses 4 MiB under a sanitizer takes its time: the bound is 10 times the
      // pause. The slow reader's transfer lasts longer than its bound.
      {"pause", 500ms, 0ms, 5s, {4 * MiB, 256 * KiB, 1 * MiB, 4 * MiB, 2 * MiB}},
      {"slow reader", 0ms, 100ms, 2s, std::vector<std::size_t>(30, 256 * KiB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeObs obs(rt.executor(), {});
    auto config = fast();
    config.write_timeout = c.write_bound;
    test::ObsClientHarness client(rt, config);
    client.connect(obs.port());
    ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
    obs.read_pace(c.gap);
    if (c.pause > 0ms) obs.deafen(true);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      client.request("Echo", std::to_string(i), json{{"d", std::string(c.sizes[i], 'x')}});
    }
    if (c.pause > 0ms) {
      std::this_thread::sleep_for(c.pause);
      obs.deafen(false);
    }
    auto got = client.take_responses(c.sizes.size());
    ASSERT_EQ(got.size(), c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(got[i].correlation_id, std::to_string(i));
      EXPECT_EQ(got[i].response_data["d"].get<std::string>().size(), c.sizes[i]);
    }
    EXPECT_EQ(client.status_count(), 1u);  // never disconnected
    EXPECT_EQ(client.err.count_starting("[OBS] connection lost"), 0u);
    client.send(obs_cmd::Disconnect{});  // a command acts at once
    EXPECT_TRUE(eventually([&] { return client.events->of("obs-status").size() >= 2; }));
  }
}

// A deaf OBS (it identified the agent, then stopped reading) while large requests come: what
// does not fit the caps is answered at once as overloaded, the link ends after the write bound
// with one line and is dialled again by the retry rule; a command acts at once throughout.
TEST_F(ObsClientTest, ADeafObsEndsTheLinkAfterTheWriteBoundAndIsRedialled) {
  FakeObs obs(rt.executor(), {});
  auto config = fast();
  config.write_timeout = 300ms;
  test::ObsClientHarness client(rt, config);
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  obs.deafen(true);
  const std::size_t MiB = 1024 * 1024;
  // 16 MiB may wait for OBS: five of these, and the socket's buffers hold less.
  for (int i = 0; i < 10; ++i) {
    client.request("Echo", std::to_string(i), json{{"d", std::string(3 * MiB, 'x')}});
  }
  auto refused = client.take_responses(5);
  ASSERT_EQ(refused.size(), 5u);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(refused[i].correlation_id, std::to_string(5 + i));
    ASSERT_TRUE(refused[i].request_status);
    EXPECT_EQ((*refused[i].request_status)["code"], 207);
  }
  ASSERT_TRUE(eventually([&] {
    return client.err.count_starting("[OBS] connection lost: OBS took no data for 300 ms") == 1;
  }));
  ASSERT_TRUE(eventually([&] { return client.status_count() == 2; }));
  EXPECT_EQ(client.events->of("obs-status").back(), kDisconnected);
  obs.deafen(false);
  ASSERT_TRUE(eventually([&] { return obs.identified() == 2; }));  // the retry rule
  ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }));
  client.request("Echo", "after", json{{"d", "small"}});
  // OBS may have been reading the first request as it went deaf, and answered it before the link
  // ended: that answer comes first.
  std::vector<std::string> ids;
  for (int i = 0; i < 6 && (ids.empty() || ids.back() != "after"); ++i) {
    auto got = client.take_responses(1);
    ASSERT_FALSE(got.empty());
    for (auto& response : got) ids.push_back(response.correlation_id);
  }
  const std::vector<std::string> alone{"after"}, after_first{"0", "after"};
  EXPECT_TRUE(ids == alone || ids == after_first) << ::testing::PrintToString(ids);
  client.send(obs_cmd::Disconnect{});
  EXPECT_TRUE(eventually([&] { return client.status_count() == 4; }));
}

TEST_F(ObsClientTest, ResponsesCarryDataAndFailures) {
  FakeObs obs(rt.executor(), {});
  test::ObsClientHarness client(rt, fast());
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  client.request("GetVersion", "v");
  client.request("CreateScene", "s", json{{"sceneName", "x"}});
  client.request("NoSuchRequest", "bad");
  client.request("GetVersion", std::nullopt);  // written, answered, dropped
  client.request("Echo", "last", json{{"k", "v"}});
  auto got = client.take_responses(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].correlation_id, "v");
  EXPECT_EQ(got[0].response_data["obsVersion"], "29.0.2");
  EXPECT_FALSE(got[0].request_status);
  EXPECT_EQ(got[1].correlation_id, "s");
  EXPECT_TRUE(got[1].response_data.is_null());
  EXPECT_FALSE(got[1].request_status);
  EXPECT_EQ(got[2].correlation_id, "bad");
  EXPECT_TRUE(got[2].response_data.is_null());
  ASSERT_TRUE(got[2].request_status);
  EXPECT_EQ(got[2].request_status->dump(),
            R"({"code":204,"comment":"Your request type is not valid.","result":false})");
  EXPECT_EQ(got[3].correlation_id, "last");
  EXPECT_EQ(obs.requests().size(), 5u);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(client.sink->take().empty());
}

// An answer of "[{},{},…]" of 20 MiB: millions of values, which parsed would take gigabytes.
std::optional<std::string> huge_list_answer(const json& request) {
  const json& d = member(request, "d");
  if (member(d, "requestType") != "GetHugeList") return std::nullopt;
  std::string text = R"({"d":{"requestId":)" + member(d, "requestId").dump() +
                     R"(,"requestStatus":{"code":100,"result":true},"requestType":"GetHugeList",)"
                     R"("responseData":{"items":[{})";
  const std::size_t size = 20 * 1024 * 1024;
  text.reserve(size + 64);
  while (text.size() < size) text += ",{}";
  text += "]}},\"op\":7}";
  return text;
}

TEST_F(ObsClientTest, AnAnswerWithTooManyValuesFailsItsRequestAndTheLinkGoesOn) {
  FakeObsOptions o;
  o.answer_text = huge_list_answer;
  FakeObs obs(rt.executor(), o);
  test::ObsClientHarness client(rt, fast());
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  client.request("GetHugeList", "huge");
  client.request("GetVersion", "after");
  auto got = client.take_responses(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].correlation_id, "huge");
  EXPECT_TRUE(got[0].response_data.is_null());
  ASSERT_TRUE(got[0].request_status);
  EXPECT_EQ(*got[0].request_status,
            (json{{"code", kTooLargeCode}, {"comment", kTooLargeComment}, {"result", false}}));
  EXPECT_EQ(got[1].correlation_id, "after");
  EXPECT_EQ(got[1].response_data["obsVersion"], "29.0.2");
  EXPECT_THAT(client.err.all(),
              ElementsAre("[OBS] dropped a message of OBS: it holds more than 262144 values (its "
                          "request is answered as failed)"));
  EXPECT_EQ(client.status_count(), 1u);  // never reported down
  EXPECT_EQ(obs.connections(), 1);
}

// A 4K source's screenshot as PNG in Base64 is up to some 40 MiB in one string: far inside both
// the message and the value bounds, it goes through whole.
TEST_F(ObsClientTest, AFourKScreenshotGoesThroughWhole) {
  FakeObsOptions o;
  o.screenshot_bytes = 40 * 1024 * 1024;
  FakeObs obs(rt.executor(), o);
  test::ObsClientHarness client(rt, fast());
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  client.request("GetSourceScreenshot", "shot", json{{"imageFormat", "png"}, {"sourceName", "4K"}});
  auto got = client.take_responses(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].request_status);
  const json& image = got[0].response_data["imageData"];
  ASSERT_TRUE(image.is_string());
  EXPECT_EQ(image.get_ref<const std::string&>().size(),
            std::string("data:image/png;base64,").size() + o.screenshot_bytes);
  EXPECT_THAT(client.err.all(), IsEmpty());
}

TEST_F(ObsClientTest, PingAndEventsDoNotEndTheReader) {
  FakeObs obs(rt.executor(), {});
  test::ObsClientHarness client(rt, fast());
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  obs.ping_all();
  obs.send_event_all();
  ASSERT_TRUE(eventually([&] { return obs.pongs() == 1; }));
  client.request("GetVersion", "after-ping");
  auto got = client.take_responses(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].correlation_id, "after-ping");
  EXPECT_THAT(client.events->of("obs-status"), ElementsAre(kConnected));
}

TEST_F(ObsClientTest, LostConnectionIsReportedAndRecovered) {
  // Each way a connection can end, then the client is back by itself.
  enum class End { binary, close_1001, drop };
  for (End end : {End::binary, End::close_1001, End::drop}) {
    SCOPED_TRACE(static_cast<int>(end));
    FakeObs obs(rt.executor(), {});
    test::ObsClientHarness client(rt, fast());
    client.connect(obs.port());
    ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
    obs.hold_answers(true);
    client.request("GetVersion", "lost");  // never answered: dropped with the connection
    ASSERT_TRUE(eventually([&] { return obs.requests().size() == 1; }));
    if (end == End::binary) obs.send_binary_all();
    if (end == End::close_1001) obs.close_all(1001, "Server stopping.");
    if (end == End::drop) obs.drop_all();
    ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }));
    EXPECT_THAT(client.events->of("obs-status"),
                ElementsAre(kConnected, kDisconnected, kConnected));
    EXPECT_EQ(obs.identified(), 2);
    obs.hold_answers(false);
    client.request("GetVersion", "again");
    auto got = client.take_responses(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].correlation_id, "again");
  }
}

// What OBS says as it ends the link is what the row shows; OBS quitting is waited for, an older
// protocol is retried (OBS may be updated), and a kick waits for the user's Connect.
TEST_F(ObsClientTest, ClosingOldProtocolAndKickAreToldApart) {
  struct Case {
    std::string name;
    FakeObsOptions obs;
    std::function<void(FakeObs&)> end;  // once identified; none: the Identify is refused
    std::string state;
    std::string cause;
  };
  FakeObsOptions old_rpc;
  old_rpc.identify_close_code = 4010;
  const std::vector<Case> cases = {
      {"4010 at Identify", old_rpc, nullptr, "waiting", "old-obs-websocket"},
      {"1001",
       {},
       [](FakeObs& obs) { obs.close_all(1001, "Server stopping."); },
       "waiting",
       "obs-closing"},
      {"ExitStarted",
       {},
       // Then a close that names no cause of its own.
       [](FakeObs& obs) { obs.send_event_then_close_all("ExitStarted", 1000); },
       "waiting",
       "obs-closing"},
      {"4011",
       {},
       [](FakeObs& obs) { obs.close_all(4011, "You have been kicked."); },
       "disconnected",
       "kicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeObs obs(rt.executor(), c.obs);
    test::ObsClientHarness client(rt, fast());
    client.connect(obs.port());
    if (c.end) {
      ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
      c.end(obs);
    }
    ASSERT_TRUE(eventually([&] {
      for (const auto& link : links(client)) {
        if (link.contains("cause")) return true;
      }
      return false;
    }));
    json told;
    for (const auto& link : links(client)) {
      if (link.contains("cause") && told.is_null()) told = link;
    }
    EXPECT_EQ(told["state"], c.state);
    EXPECT_EQ(told["cause"], c.cause);
    EXPECT_THAT(client.err.all(), IsEmpty());  // OBS's answers, not the agent's failures
    if (c.end) {
      ASSERT_TRUE(eventually([&] { return client.status_count() == 2; }));
      EXPECT_EQ(client.events->of("obs-status")[1], kDisconnected);
    }
    if (c.state == "waiting") {
      ASSERT_TRUE(eventually([&] { return obs.connections() >= 2; }));
      continue;
    }
    // Kicked: no attempt of its own, however long, until the next Connect.
    quiet_period();
    EXPECT_EQ(obs.connections(), 1);
    EXPECT_EQ(links(client).back()["state"], "disconnected");
    client.connect(obs.port());
    ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }));
    EXPECT_EQ(client.events->of("obs-status")[2], kConnected);
    EXPECT_EQ(obs.connections(), 2);
  }
}

TEST_F(ObsClientTest, RetriesWithDoublingDelaysUntilObsReturns) {
  auto obs = std::make_unique<FakeObs>(rt.executor(), FakeObsOptions{});
  auto port = obs->port();
  test::ObsClientHarness client(rt, fast());
  client.connect(port);
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  obs.reset();  // OBS killed: listener closed, connection dropped
  ASSERT_TRUE(eventually([&] { return client.status_count() == 2; }));
  // Meanwhile requests are dropped, not queued for later.
  client.request("GetVersion", "while-down");
  ASSERT_TRUE(eventually([&] { return client.err.all().size() >= 4; }));
  FakeObsOptions o;
  o.port = port;
  FakeObs back(rt.executor(), o);
  ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }));
  EXPECT_THAT(client.events->of("obs-status"), ElementsAre(kConnected, kDisconnected, kConnected));
  EXPECT_TRUE(back.requests().empty());
  for (const auto& line : client.err.all()) EXPECT_THAT(line, StartsWith("[OBS] connect failed: "));
  // The client is connected again: no more attempts.
  auto failures = client.err.all().size();
  quiet_period();
  EXPECT_EQ(client.err.all().size(), failures);
  EXPECT_EQ(back.connections(), 1);
}

TEST_F(ObsClientTest, DisconnectOrConnectEndsTheRetrying) {
  for (bool by_disconnect : {true, false}) {
    SCOPED_TRACE(by_disconnect);
    auto obs = std::make_unique<FakeObs>(rt.executor(), FakeObsOptions{});
    test::ObsClientHarness client(rt, fast());
    client.connect(obs->port());
    ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
    obs.reset();
    ASSERT_TRUE(eventually([&] { return client.err.all().size() >= 1; }));
    FakeObs other(rt.executor(), {});
    if (by_disconnect) {
      client.send(obs_cmd::Disconnect{});
      ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }));
    } else {
      client.connect(other.port());
      ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }));
      EXPECT_EQ(client.events->of("obs-status").back(), kConnected);
    }
    auto failures = client.err.all().size();
    quiet_period();
    EXPECT_EQ(client.err.all().size(), failures);
  }
}

TEST_F(ObsClientTest, DisconnectWhileConnectedAndWhileIdle) {
  FakeObs obs(rt.executor(), {});
  test::ObsClientHarness client(rt, fast());
  client.send(obs_cmd::Disconnect{});
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 2; }));
  client.send(obs_cmd::Disconnect{});
  ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }));
  quiet_period();
  EXPECT_THAT(client.events->of("obs-status"),
              ElementsAre(kDisconnected, kConnected, kDisconnected));
  EXPECT_EQ(obs.connections(), 1);  // no retry after a manual disconnect
  client.request("GetVersion", "dropped");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(obs.requests().empty());
}

TEST_F(ObsClientTest, ReplacedConnectionEndsWithoutReportingTheNewOne) {
  FakeObs first(rt.executor(), {});
  FakeObs second(rt.executor(), {});
  test::ObsClientHarness client(rt, fast());
  client.connect(first.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  client.connect(second.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 2; }));
  first.drop_all();
  ASSERT_TRUE(eventually([&] { return first.identified() == 1 && first.connections() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(client.events->of("obs-status"), ElementsAre(kConnected, kConnected));
  client.request("GetVersion", "to-second");
  EXPECT_EQ(client.take_responses(1).size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
  EXPECT_TRUE(first.requests().empty());
}

TEST_F(ObsClientTest, EndsWhenTheCommandChannelCloses) {
  FakeObs obs(rt.executor(), {});
  test::ObsClientHarness client(rt, fast());
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  EXPECT_TRUE(client.close());
}

// Liveness with short durations: pings every 100 ms of silence, 300 ms for an answer.
ObsClientConfig pinging() {
  auto c = fast();
  c.ping_after = 100ms;
  c.answer_deadline = 300ms;
  return c;
}

std::size_t not_responding(const test::ObsClientHarness& client) {
  std::size_t n = 0;
  for (const auto& link : links(client)) n += link.value("cause", "") == "obs-not-responding";
  return n;
}

TEST_F(ObsClientTest, AnIdleObsThatAnswersPingsStaysLinked) {
  FakeObs obs(rt.executor(), {});
  test::ObsClientHarness client(rt, pinging());
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  std::this_thread::sleep_for(1500ms);  // a dozen pings
  EXPECT_THAT(client.events->of("obs-status"), ElementsAre(kConnected));
  EXPECT_EQ(obs.connections(), 1);
  EXPECT_THAT(client.err.all(), IsEmpty());
  client.request("GetVersion", "still-there");
  EXPECT_EQ(client.take_responses(1).size(), 1u);
}

TEST_F(ObsClientTest, AnObsThatAnswersNothingEndsTheLinkWithItsOwnCauseAndIsDialledAgain) {
  FakeObs obs(rt.executor(), {});
  test::FreezingProxy proxy(rt.executor(), obs.port());
  test::ObsClientHarness client(rt, pinging());
  client.connect(proxy.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  client.request("GetVersion", "before");
  ASSERT_EQ(client.take_responses(1).size(), 1u);
  proxy.freeze_open();  // the socket stays open, nothing comes back: a frozen OBS
  ASSERT_TRUE(eventually([&] { return not_responding(client) == 1; }));
  ASSERT_TRUE(eventually([&] { return client.status_count() >= 2; }));
  EXPECT_EQ(client.events->of("obs-status")[1], kDisconnected);
  auto lost = links(client);
  auto it = std::find_if(lost.begin(), lost.end(), [](const json& l) {
    return l.value("cause", "") == "obs-not-responding";
  });
  EXPECT_EQ((*it)["state"], "waiting");
  EXPECT_EQ((*it)["retryInSeconds"], 0.1);  // quick, as after any loss
  EXPECT_EQ(client.err.count_starting("[OBS] connection lost: OBS answered nothing for "), 1u);
  // Dialled again: a new connection passes, and the link stays.
  ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }));
  EXPECT_EQ(client.events->of("obs-status")[2], kConnected);
  EXPECT_EQ(proxy.accepted(), 2);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(client.status_count(), 3u);
  client.request("GetVersion", "back");
  auto got = client.take_responses(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].correlation_id, "back");
}

TEST_F(ObsClientTest, ARestartedObsIsLinkedAtTheQuickIntervalNotTheBackOff) {
  auto obs = std::make_unique<FakeObs>(rt.executor(), FakeObsOptions{});
  const auto port = obs->port();
  auto config = fast();
  config.retry_delay = 30s;  // the back-off would wait this long
  config.retry_max = 60s;
  config.quick_retry = 100ms;
  test::ObsClientHarness client(rt, config);
  client.connect(port);
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  obs->close_all(1001, "Server stopping.");
  obs.reset();
  ASSERT_TRUE(eventually([&] { return client.err.count_starting("[OBS] connect failed: ") >= 3; }));
  FakeObsOptions o;
  o.port = port;
  FakeObs back(rt.executor(), o);
  ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }, 10s));
  EXPECT_EQ(client.events->of("obs-status").back(), kConnected);
  for (const auto& link : links(client)) {
    if (link["state"] == "waiting") {
      EXPECT_EQ(link["retryInSeconds"], 0.1) << link;
    }
  }
}

TEST_F(ObsClientTest, SuspendClosesAndDialsNothingUntilResume) {
  FakeObs obs(rt.executor(), {});
  auto config = fast();
  config.retry_delay = 60s;  // only a command explains a dial
  config.retry_max = 60s;
  config.quick_retry = 60s;
  test::ObsClientHarness client(rt, config);
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  client.send(power_cmd::Suspend{});
  ASSERT_TRUE(eventually([&] { return client.status_count() == 2; }));
  EXPECT_EQ(client.events->of("obs-status").back(), kDisconnected);
  EXPECT_EQ(links(client).back(),
            json({{"host", "127.0.0.1"}, {"port", obs.port()}, {"state", "waiting"}}));
  client.request("GetVersion", "asleep");  // dropped: nothing to send it to
  client.send(power_cmd::NetworkChanged{true});
  quiet_period();
  EXPECT_EQ(obs.connections(), 1);
  EXPECT_TRUE(obs.requests().empty());

  client.send(power_cmd::Resume{});
  ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }));
  EXPECT_EQ(client.events->of("obs-status").back(), kConnected);
  EXPECT_EQ(obs.connections(), 2);
  EXPECT_THAT(client.err.all(), IsEmpty());
}

TEST_F(ObsClientTest, ANetworkThatIsBackEndsAWaitAndAChangeChecksTheLink) {
  auto config = fast();
  config.retry_delay = 60s;
  config.retry_max = 60s;
  config.ping_after = 60s;  // only the check after a change pings
  config.check_deadline = 300ms;
  {
    const auto port = closed_port(rt.context());
    test::ObsClientHarness client(rt, config);
    client.connect(port);
    ASSERT_TRUE(eventually([&] { return client.err.all().size() == 1; }));  // 60 s to wait
    FakeObsOptions o;
    o.port = port;
    FakeObs obs(rt.executor(), o);
    client.send(power_cmd::NetworkChanged{false});  // changed, not said to be back: waits on
    quiet_period();
    EXPECT_EQ(obs.connections(), 0);
    client.send(power_cmd::NetworkChanged{true});
    ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  }

  // A change: the open link is pinged and must answer within the short deadline. A live OBS
  // does; a frozen one ends the link.
  FakeObs obs(rt.executor(), {});
  test::FreezingProxy proxy(rt.executor(), obs.port());
  test::ObsClientHarness client(rt, config);
  client.connect(proxy.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  for (bool available : {false, true}) client.send(power_cmd::NetworkChanged{available});
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(client.status_count(), 1u);
  proxy.freeze_open();
  client.send(power_cmd::NetworkChanged{false});
  ASSERT_TRUE(eventually([&] { return not_responding(client) == 1; }));
  EXPECT_EQ(client.events->of("obs-status").back(), kDisconnected);
}

}  // namespace
}  // namespace sorvel::obs
