/*
 * Checks how events travel: an emit on the bus reaches the sinks and then the listeners, which
 * turn connection events into status updates or into relay commands on a channel. The start-up
 * tests use the same kind of channel and read its receiving end to see which commands the connect
 * and disconnect coroutines queued. Sinks and listeners must be registered before the first emit,
 * and a coroutine on an io_context does nothing until the context is run.
 */
#include "core/startup.hpp"
#include "core/status.hpp"

#include "support/channel_blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// Keeps events as text, so a whole sequence can be compared with one vector. add() takes the lock
// but the tests read lines without it, so every emit must have returned before the comparison.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> lines;  // "name payload"
  void add(std::string_view name, const EventPayload& p) {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(name) + " " + p.dump());
  }
};

TEST(EventBus, SinksSeeEveryEventBeforeTheListenersOwnEvents) {
  EventBus bus;
  Recorded seen;
  bus.add_sink([&](std::string_view name, const EventPayload& p) { seen.add(name, p); });
  int calls = 0;
  // The listener emits while its own event is still being delivered, so the bus has to allow
  // nested emits. If listeners ran before sinks, "b" would be recorded ahead of "a".
  bus.listen("a", [&](const EventPayload&) {
    ++calls;
    bus.emit("b", {{"z", 1}, {"a", 2}});
  });
  // An explicit empty object: empty braces would make a null value, recorded as "a null" and not
  // "a {}".
  bus.emit("a", nlohmann::json::object());
  bus.emit("c", nullptr);
  EXPECT_EQ(calls, 1);
  // The payload of "b" was written with z first and comes out sorted. The settings payload in the
  // next test must not be sorted like this.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"a {}", "b {\"a\":2,\"z\":1}", "c null"}));
}

TEST(EventBus, SettingsUpdatedKeepsTheSettingsKeyOrder) {
  EventBus bus;
  Recorded seen;
  bus.add_sink([&](std::string_view name, const EventPayload& p) { seen.add(name, p); });
  // The expected keys are not alphabetical (obsPort stands before obsPassword), so a payload
  // passed through a sorting object would fail here. apiKey is also a member of the settings but
  // does not appear in this text.
  emit_settings_updated(bus, AgentSettings{});
  ASSERT_EQ(seen.lines.size(), 1u);
  EXPECT_EQ(seen.lines[0],
            "settings-updated {\"obsHost\":\"localhost\",\"obsPort\":4455,\"obsPassword\":\"\","
            "\"sorvelBackendUrl\":\"wss://api.sorvel.com\",\"accessToken\":\"\","
            "\"refreshToken\":\"\",\"launchOnStartup\":false}");
}

TEST(Status, OnlyABooleanTrueCountsAsConnected) {
  // Payloads that are not objects must give false without throwing: null, an array, and a string
  // that only contains JSON text.
  const std::pair<EventPayload, bool> cases[] = {
      {{{"connected", true}}, true},   {{{"connected", false}}, false},
      {{{"connected", "yes"}}, false}, {{{"connected", 1}}, false},
      {EventPayload::object(), false}, {nullptr, false},
      {"{\"connected\":true}", false}, {EventPayload::array({true}), false},
  };
  for (const auto& [payload, connected] : cases) {
    EXPECT_EQ(payload_connected(payload), connected) << payload.dump();
  }
}

TEST(Status, EveryConnectionEventGivesOneStatusUpdateWithBothFlags) {
  EventBus bus;
  Recorded seen;
  // Sinks see the input events too, so without this filter the obs-status and relay-status lines
  // would be mixed into the expected list.
  bus.add_sink([&](std::string_view name, const EventPayload& p) {
    if (name == "status-update") seen.add(name, p);
  });
  listen_status(bus, std::make_shared<StatusFlags>());
  bus.emit("obs-status", {{"connected", true}});
  bus.emit("obs-status", {{"connected", true}});
  bus.emit("relay-status", {{"connected", true}});
  bus.emit("obs-status", {{"connected", "yes"}});
  bus.emit("relay-status", nlohmann::json::object());
  bus.emit("other", {{"connected", true}});
  const std::string prefix = "status-update ";
  // Each event changes one flag and the other keeps its last value: the third line still has
  // obsConnected true from the events before it. A repeated state is reported again, "yes" and a
  // missing key both turn their flag off, and "other" adds no line.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{
                            prefix + "{\"obsConnected\":true,\"relayConnected\":false}",
                            prefix + "{\"obsConnected\":true,\"relayConnected\":false}",
                            prefix + "{\"obsConnected\":true,\"relayConnected\":true}",
                            prefix + "{\"obsConnected\":false,\"relayConnected\":true}",
                            prefix + "{\"obsConnected\":false,\"relayConnected\":false}",
                        }));
}

// The relay client must learn the OBS states in the order they happened, even while its
// channel is full and the events keep coming from several threads' worth of tasks.
TEST(Status, ForwarderQueuesOneObsStatusPerEventInOrderWithoutWaiting) {
  asio::thread_pool pool(2);
  EventBus bus;
  auto [tx, rx] = make_channel<RelayCommand>();
  listen_obs_status_forwarder(bus, pool.get_executor(), tx);
  // The test gives up its own sender, so the items received below cannot depend on it staying
  // open.
  tx = {};
  constexpr int kEvents = 200;  // far more than the channel holds: the emitter must not block
  // Nothing is received until this loop ends, so an emit that waited for room would hang the test.
  // The payloads repeat in threes, true, false, "yes", which must arrive as connected,
  // disconnected, disconnected.
  for (int i = 0; i < kEvents; ++i) {
    bus.emit("obs-status", i % 3 == 2 ? nlohmann::json{{"connected", "yes"}}
                                      : nlohmann::json{{"connected", i % 3 == 0}});
  }
  for (int i = 0; i < kEvents; ++i) {
    auto item = test::blocking_receive(rx);
    ASSERT_TRUE(item) << i;
    auto* status = std::get_if<relay_cmd::ObsStatus>(&*item);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->status, i % 3 == 0 ? "connected" : "disconnected") << i;
  }
  EXPECT_FALSE(rx.try_receive().item);
  // Waits for the forwarder's remaining work before the channel and the bus, declared after the
  // pool, are destroyed.
  pool.join();
}

TEST(Status, ForwarderDropsItemsSilentlyWhenTheRelayClientIsGone) {
  asio::io_context ioc;
  EventBus bus;
  auto [tx, rx] = make_channel<RelayCommand>();
  listen_obs_status_forwarder(bus, ioc.get_executor(), tx);
  { auto gone = std::move(rx); }
  // Each send fails and the queue's task ends: the context runs out of work long before the
  // bound, with no exception, and the next event starts a task again instead of piling up.
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected);
    bus.emit("obs-status", {{"connected", connected}});
    std::size_t handlers = 0;
    // run_for returns early when no work is left, and only then is stopped() true; a task still
    // waiting after five seconds would leave it false. A count above zero shows that this event
    // did start a task.
    EXPECT_NO_THROW(handlers = ioc.run_for(5s));
    EXPECT_GT(handlers, 0u);
    EXPECT_TRUE(ioc.stopped());
    // A context that ran out of work must be restarted, or the second run_for would return at once
    // with no handlers run.
    ioc.restart();
  }
}

// The token alone decides whether a relay command is expected, the password alone whether an OBS
// one is.
struct StartCase {
  const char* name;
  std::string token, password;
  bool relay, obs;
};

TEST(StartupConnect, ConnectsWhatTheStoredSettingsAllow) {
  const StartCase cases[] = {
      {"nothing stored", "", "", false, false},
      {"token only", "tok", "", true, false},
      {"password only", "", "pw", false, true},
      {"both", "tok", "pw", true, true},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    auto [obs_tx, obs_rx] = make_channel<ObsCommand>();
    auto [relay_tx, relay_rx] = make_channel<RelayCommand>();
    AgentSettings s;
    s.obsHost = "h";
    s.obsPort = 1234;
    s.sorvelBackendUrl = "ws://localhost:8080";
    s.accessToken = c.token;
    s.obsPassword = c.password;
    s.apiKey = "key";
    // Both senders move into the coroutine, so the channels close when it ends. The second
    // try_receive on each can then report closed, which also shows that at most one command was
    // queued.
    asio::co_spawn(ioc, startup_connect(s, std::move(obs_tx), std::move(relay_tx)), asio::detached);
    ioc.run_for(20s);
    auto relay = relay_rx.try_receive();
    auto obs = obs_rx.try_receive();
    EXPECT_TRUE(relay_rx.try_receive().closed) << c.name;
    EXPECT_TRUE(obs_rx.try_receive().closed) << c.name;
    ASSERT_EQ(relay.item.has_value(), c.relay) << c.name;
    ASSERT_EQ(obs.item.has_value(), c.obs) << c.name;
    if (c.relay) {
      auto& connect = std::get<relay_cmd::Connect>(*relay.item);
      EXPECT_EQ(connect.url, "ws://localhost:8080");
      EXPECT_EQ(connect.token, "tok");
      EXPECT_EQ(connect.api_key, "key");
    }
    if (c.obs) {
      auto& connect = std::get<obs_cmd::Connect>(*obs.item);
      EXPECT_EQ(connect.host, "h");
      EXPECT_EQ(connect.port, 1234);
      EXPECT_EQ(connect.password, "pw");
    }
  }
}

TEST(StartupConnect, DisconnectBothQueuesObsThenRelayAndIgnoresGoneClients) {
  asio::io_context ioc;
  auto [obs_tx, obs_rx] = make_channel<ObsCommand>();
  auto [relay_tx, relay_rx] = make_channel<RelayCommand>();
  { auto gone = std::move(obs_rx); }
  std::promise<void> done;
  // co_spawn keeps the lambda for as long as its coroutine runs, so the captured senders outlive
  // this statement.
  asio::co_spawn(
      ioc,
      [&, obs_tx = obs_tx, relay_tx = relay_tx]() -> asio::awaitable<void> {
        co_await disconnect_both(obs_tx, relay_tx);
        done.set_value();
      },
      asio::detached);
  ioc.run_for(20s);
  // Set only if disconnect_both returned normally although the OBS receiver was gone. The zero
  // wait asks for the state without blocking.
  EXPECT_EQ(done.get_future().wait_for(0s), std::future_status::ready);
  auto item = relay_rx.try_receive();
  ASSERT_TRUE(item.item);
  EXPECT_TRUE(std::holds_alternative<relay_cmd::Disconnect>(*item.item));
}

}  // namespace
}  // namespace sorvel
