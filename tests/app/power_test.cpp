// What the agent sends the links when the computer sleeps, wakes or changes network, read from
// the links' own command channels, and when it lets the sleep go on.

#include "app/power.hpp"
#include "support/async_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace sorvel::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;

template <class Command>
std::string name_of(const Command& command) {
  if (std::holds_alternative<power_cmd::Suspend>(command)) return "Suspend";
  if (std::holds_alternative<power_cmd::Resume>(command)) return "Resume";
  if (auto* changed = std::get_if<power_cmd::NetworkChanged>(&command)) {
    return changed->available ? "NetworkChanged(true)" : "NetworkChanged(false)";
  }
  return "other";
}

// Both links' channels and the status events, as setup wires them.
class Links {
 public:
  explicit Links(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    auto [obs_tx, obs_rx] = make_channel<ObsCommand>();
    auto [relay_tx, relay_rx] = make_channel<RelayCommand>();
    obs_rx_ = std::move(obs_rx);
    relay_rx_ = std::move(relay_rx);
    listen_status(bus, flags);
    power = LinkPower::create(runtime_.executor(), obs_tx, relay_tx, bus, flags, bound);
  }
  ~Links() { runtime_.shutdown(); }

  void set_up(bool obs, bool relay) {
    bus.emit("obs-status", {{"connected", obs}});
    bus.emit("relay-status", {{"connected", relay}});
  }
  // The next command each link was sent (bounded wait), or "none".
  std::string next_obs() { return next(obs_rx_); }
  std::string next_relay() { return next(relay_rx_); }
  // Both got the same command next.
  std::string next_both() {
    auto relay = next_relay();
    auto obs = next_obs();
    return relay == obs ? relay : "relay " + relay + ", obs " + obs;
  }
  bool nothing_more() {
    std::this_thread::sleep_for(50ms);
    return !obs_rx_.try_receive().item && !relay_rx_.try_receive().item;
  }

  EventBus bus;
  std::shared_ptr<StatusFlags> flags = std::make_shared<StatusFlags>();
  std::shared_ptr<LinkPower> power;

 private:
  template <class T>
  static std::string next(Receiver<T>& rx) {
    std::optional<T> item;
    eventually([&] {
      item = rx.try_receive().item;
      return item.has_value();
    });
    return item ? name_of(*item) : "none";
  }

  test::AsyncRuntime runtime_;
  Receiver<ObsCommand> obs_rx_;
  Receiver<RelayCommand> relay_rx_;
};

// The sleep goes on once neither link is connected, whichever goes down last, and at once when
// none was up; both links are told to suspend in every case.
TEST(LinkPowerTest, TheSleepWaitsUntilBothLinksAreDown) {
  struct Case {
    const char* name;
    bool obs_up, relay_up;
    std::vector<const char*> downs;  // which status goes down, in order
  } cases[] = {
      {"both up, relay down first", true, true, {"relay-status", "obs-status"}},
      {"both up, OBS down first", true, true, {"obs-status", "relay-status"}},
      {"only the relay up", false, true, {"relay-status"}},
      {"only OBS up", true, false, {"obs-status"}},
      {"none up", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Links links;
    links.set_up(c.obs_up, c.relay_up);
    std::atomic<int> done{0};
    links.power->prepare_for_sleep([&] { ++done; });
    EXPECT_EQ(links.next_both(), "Suspend");
    for (const char* status : c.downs) {
      EXPECT_EQ(done, 0) << "before " << status << " went down";
      links.bus.emit(status, {{"connected", false}});
    }
    EXPECT_EQ(done, 1);
    links.set_up(false, false);  // more of the same changes nothing
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(links.nothing_more());
  }
}

// Links that never go down hold the sleep only for the bound.
TEST(LinkPowerTest, TheSleepGoesOnAfterTheBound) {
  Links links(150ms);
  links.set_up(true, true);
  std::atomic<int> done{0};
  const auto asked = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::time_point> at{};
  links.power->prepare_for_sleep([&] {
    at = std::chrono::steady_clock::now();
    ++done;
  });
  ASSERT_TRUE(eventually([&] { return done == 1; }));
  EXPECT_GE(at.load() - asked, 150ms);
  links.set_up(false, false);
  EXPECT_EQ(done, 1);
}

// A wake tells both links to resume, after the sleep's own Suspend, and ends a sleep still
// waiting for its links; a network change reaches both with what it says.
TEST(LinkPowerTest, WakeAndNetworkReachBothLinksInOrder) {
  Links links;
  links.set_up(true, true);
  std::atomic<int> done{0};
  links.power->prepare_for_sleep([&] { ++done; });
  links.power->resumed();
  EXPECT_EQ(done, 1);
  links.power->network_changed(true);
  links.power->network_changed(false);
  EXPECT_EQ(links.next_both(), "Suspend");
  EXPECT_EQ(links.next_both(), "Resume");
  EXPECT_EQ(links.next_both(), "NetworkChanged(true)");
  EXPECT_EQ(links.next_both(), "NetworkChanged(false)");
  EXPECT_TRUE(links.nothing_more());
  links.set_up(false, false);
  EXPECT_EQ(done, 1);
}

// A second announcement of sleep lets the first go; each `done` runs once.
TEST(LinkPowerTest, ASecondSleepReleasesTheFirst) {
  Links links;
  links.set_up(true, true);
  std::atomic<int> first{0}, second{0};
  links.power->prepare_for_sleep([&] { ++first; });
  links.power->prepare_for_sleep([&] { ++second; });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  links.set_up(false, false);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

// The handlers a platform watch holds: they reach the links, and once the agent is gone a sleep
// is let go at once.
TEST(LinkPowerTest, TheWatchHandlersOutliveTheAgentHarmlessly) {
  platform::PowerHandlers handlers;
  {
    Links links;
    handlers = links.power->handlers();
    handlers.network_changed(true);
    handlers.resumed();
    EXPECT_EQ(links.next_both(), "NetworkChanged(true)");
    EXPECT_EQ(links.next_both(), "Resume");
  }
  int done = 0;
  handlers.before_sleep([&] { ++done; });
  handlers.resumed();
  handlers.network_changed(false);
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace sorvel::app
