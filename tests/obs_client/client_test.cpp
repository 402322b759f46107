// The OBS client against the fake obs-websocket server, over loopback, with short durations.

#include "obs_client/messages.hpp"
#include "obs_test_support.hpp"
#include "support/fake_obs.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(ObsClientSchedule, LostConnectionDelaysDoubleUpToTheCap) {
  ObsClientConfig c;  // the defaults: 5 s doubling up to 60 s
  std::vector<long> seconds;
  for (unsigned attempt = 0; attempt < 8; ++attempt) {
    seconds.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(lost_connection_delay(attempt, c))
            .count());
  }
  EXPECT_THAT(seconds, ElementsAre(5, 10, 20, 40, 60, 60, 60, 60));
  EXPECT_EQ(lost_connection_delay(1000, c), std::chrono::seconds(60));
  EXPECT_EQ(c.connect_bound, std::chrono::seconds(10));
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

TEST_F(ObsClientTest, WrongPasswordIsSilentAndRetriedOnce) {
  FakeObs obs(rt.executor(), with_password("right"));
  test::ObsClientHarness client(rt, fast());
  client.connect(obs.port(), "wrong");
  ASSERT_TRUE(eventually([&] { return obs.connections() == 2; }));
  quiet_period();
  EXPECT_EQ(obs.connections(), 2);  // the attempt and its one retry
  EXPECT_EQ(obs.identified(), 0);
  EXPECT_EQ(client.status_count(), 0u);
  EXPECT_THAT(client.out.all(), IsEmpty());
  EXPECT_THAT(client.err.all(), IsEmpty());
  // A further command buys one more attempt.
  client.request("GetVersion", "c1");
  ASSERT_TRUE(eventually([&] { return obs.connections() == 3; }));
  quiet_period();
  EXPECT_EQ(obs.connections(), 3);
}

TEST_F(ObsClientTest, UnreachableObsFailsTwicePerCommand) {
  test::ObsClientHarness client(rt, fast());
  client.connect(closed_port(rt.context()));
  ASSERT_TRUE(eventually([&] { return client.err.all().size() == 2; }));
  quiet_period();
  EXPECT_EQ(client.err.all().size(), 2u);
  for (const auto& line : client.err.all()) {
    EXPECT_THAT(line, StartsWith("[OBS] connect failed: connect: ")) << line;
  }
  EXPECT_EQ(client.status_count(), 0u);
}

TEST_F(ObsClientTest, EmptyHostFailsOnceWithoutRetry) {
  test::ObsClientHarness client(rt, fast());
  client.connect(4455, "", "");
  ASSERT_TRUE(eventually([&] { return client.err.all().size() == 1; }));
  quiet_period();
  EXPECT_THAT(client.err.all(), ElementsAre(StartsWith("[OBS] connect failed: invalid address")));
}

TEST_F(ObsClientTest, SilentObsIsBoundedAndDisconnectStillWorks) {
  FakeObsOptions o;
  o.never_hello = true;
  FakeObs obs(rt.executor(), o);
  auto config = fast();
  config.connect_bound = 300ms;
  test::ObsClientHarness client(rt, config);
  client.connect(obs.port());
  client.send(obs_cmd::Disconnect{});
  // The attempt and its one retry each end at the bound; then the Disconnect is taken.
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  EXPECT_THAT(client.events->of("obs-status"), ElementsAre(kDisconnected));
  const std::string line =
      "[OBS] connect failed: OBS did not complete the connection within 300 ms";
  EXPECT_THAT(client.err.all(), ElementsAre(line, line));
  quiet_period();
  EXPECT_EQ(obs.connections(), 2);  // manual disconnect: nothing more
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
  EXPECT_EQ(client.pending->size(), 0u);
  // Every request got a fresh id.
  std::set<std::string> ids;
  for (auto& r : obs.requests()) ids.insert(r["d"]["requestId"].get<std::string>());
  EXPECT_EQ(ids.size(), 96u);
}

TEST_F(ObsClientTest, FullResponseChannelHoldsTheReaderWithoutLoss) {
  FakeObs obs(rt.executor(), {});
  test::ObsClientHarness client(rt, fast());
  client.connect(obs.port());
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  constexpr int kCount = 100;  // three channels' worth, taken only once all are sent
  for (int i = 0; i < kCount; ++i) client.request("Echo", std::to_string(i), json{{"i", i}});
  auto got = client.take_responses(kCount);
  ASSERT_EQ(got.size(), std::size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i].correlation_id, std::to_string(i));  // in OBS's (here: request) order
    EXPECT_EQ(got[i].response_data, json({{"i", i}}));
  }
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
  EXPECT_FALSE(client.responses.try_receive().item);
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
    client.pending->insert("stale", "x");  // cleared with the connection
    if (end == End::binary) obs.send_binary_all();
    if (end == End::close_1001) obs.close_all(1001, "Server stopping.");
    if (end == End::drop) obs.drop_all();
    ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }));
    EXPECT_THAT(client.events->of("obs-status"),
                ElementsAre(kConnected, kDisconnected, kConnected));
    EXPECT_EQ(client.pending->size(), 0u);
    EXPECT_EQ(obs.identified(), 2);
    client.request("GetVersion", "again");
    EXPECT_EQ(client.take_responses(1).size(), 1u);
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
  client.pending->insert("stale", "x");
  client.send(obs_cmd::Disconnect{});
  // One from the command, one from the reader when the close handshake has ended it.
  ASSERT_TRUE(eventually([&] { return client.status_count() == 4; }));
  EXPECT_THAT(client.events->of("obs-status"),
              ElementsAre(kDisconnected, kConnected, kDisconnected, kDisconnected));
  EXPECT_EQ(client.pending->size(), 0u);
  quiet_period();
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
  client.pending->insert("of-the-new-one", "x");
  first.drop_all();
  ASSERT_TRUE(eventually([&] { return first.identified() == 1 && first.connections() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(client.events->of("obs-status"), ElementsAre(kConnected, kConnected));
  EXPECT_EQ(client.pending->size(), 1u);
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

}  // namespace
}  // namespace sorvel::obs
