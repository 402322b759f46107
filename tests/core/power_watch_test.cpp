// The Linux power watch against a stand-in login manager on a private bus, and GIO's network
// monitor.

#include "core/power_watch.hpp"
#include "core/log.hpp"
#include "support/fake_login_manager.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace sorvel::platform {
namespace {

using namespace std::chrono_literals;
using test::FakeLoginManager;
using ::testing::ElementsAre;

// What the watch called, in order; the sleeps' `done`s kept for the test to call.
class Calls {
 public:
  PowerHandlers handlers() {
    PowerHandlers h;
    h.before_sleep = [this](std::function<void()> done) {
      std::lock_guard lock(mutex_);
      threads_["sleep"] = std::this_thread::get_id();
      dones_.push_back(std::move(done));
      add("sleep");
    };
    h.resumed = [this] {
      std::lock_guard lock(mutex_);
      add("resumed");
    };
    h.network_changed = [this](bool available) {
      std::lock_guard lock(mutex_);
      add(available ? "network" : "no network");
    };
    return h;
  }
  bool wait_count(const std::string& call, std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, 20s, [&] { return std::count(calls_.begin(), calls_.end(), call) >= long(n); });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::thread::id thread_of(const std::string& call) {
    std::lock_guard lock(mutex_);
    return threads_[call];
  }
  std::function<void()> done(std::size_t i) {
    std::lock_guard lock(mutex_);
    return dones_.at(i);
  }

 private:
  void add(std::string call) {
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::function<void()>> dones_;
  std::map<std::string, std::thread::id> threads_;
};

// The lines the log wrote while the test ran.
class LogLines {
 public:
  LogLines()
      : dir_(std::filesystem::temp_directory_path() /
             ("sorvel-power-log-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    EXPECT_TRUE(log::open_file(dir_, "test.log"));
  }
  ~LogLines() {
    log::close_file();
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> starting(const std::string& prefix) {
    log::flush();
    std::ifstream in(dir_ / "test.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(prefix) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
};

// The lock is taken at start and released only once the agent says the links are closed; the
// wake is told and the lock taken again for the next sleep.
TEST(PowerWatchTest, TheDelayLockHoldsTheSleepUntilTheLinksAreClosed) {
  FakeLoginManager logind;
  Calls calls;
  auto watch = watch_power(calls.handlers());
  ASSERT_TRUE(logind.wait_held(1, 1));
  const auto inhibit = logind.inhibits().at(0);
  EXPECT_EQ(inhibit.what, "sleep");
  EXPECT_EQ(inhibit.who, "Sorvel Agent");
  EXPECT_EQ(inhibit.mode, "delay");
  EXPECT_FALSE(inhibit.why.empty());

  logind.prepare_for_sleep(true);
  ASSERT_TRUE(calls.wait_count("sleep", 1));
  std::this_thread::sleep_for(100ms);  // a lock released too early would show by now
  EXPECT_EQ(logind.held(), 1);
  calls.done(0)();
  ASSERT_TRUE(logind.wait_held(0, 1));

  logind.prepare_for_sleep(false);
  ASSERT_TRUE(calls.wait_count("resumed", 1));
  ASSERT_TRUE(logind.wait_held(1, 2));
  // A second sleep goes the same way, and a late second `done` of the first changes nothing.
  calls.done(0)();
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(calls.wait_count("sleep", 2));
  EXPECT_EQ(logind.held(), 1);
  calls.done(1)();
  ASSERT_TRUE(logind.wait_held(0, 2));
  EXPECT_THAT(calls.all(), ElementsAre("sleep", "resumed", "sleep"));
}

// A sleep whose links never said they closed ends with the wake all the same: the old lock is
// let go (logind's own bound let the sleep happen), a fresh one taken, and the late `done` does
// not release the fresh one.
TEST(PowerWatchTest, AWakeEndsASleepThatWasNeverDone) {
  FakeLoginManager logind;
  Calls calls;
  auto watch = watch_power(calls.handlers());
  ASSERT_TRUE(logind.wait_held(1, 1));
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(calls.wait_count("sleep", 1));
  logind.prepare_for_sleep(false);
  ASSERT_TRUE(calls.wait_count("resumed", 1));
  ASSERT_TRUE(logind.wait_held(1, 2));
  calls.done(0)();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logind.held(), 1);
}

// Without a system bus, or with one that has no login manager, the log says so once and the
// network is still watched.
TEST(PowerWatchTest, NoLoginManagerIsSaidOnceAndTheNetworkIsStillWatched) {
  struct Case {
    const char* name;
    bool bus;
    const char* line;
  } cases[] = {
      {"no system bus", false, "[Power] no system bus ("},
      {"no login manager", true, "[Power] no login manager on the system bus: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log_lines;
    std::optional<FakeLoginManager> bus;
    if (c.bus) {
      bus.emplace(/*serve=*/false);
    } else {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/sorvel-test-bus", 1);
    }
    Calls calls;
    auto watch = watch_power(calls.handlers());
    for (int i = 0; i < 400 && log_lines.starting("[Power]").empty(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    auto lines = log_lines.starting("[Power]");
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    // The monitor's own emission stands in for a change of the system's.
    g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", FALSE);
    EXPECT_TRUE(calls.wait_count("no network", 1));
    watch.reset();
    if (!c.bus) ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

// A network that comes back or changes reaches the handler with whether one is there; after the
// watch is gone nothing does.
TEST(PowerWatchTest, NetworkChangesReachTheHandler) {
  FakeLoginManager logind;
  Calls calls;
  auto watch = watch_power(calls.handlers(), {.sleep = false});
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  g_signal_emit_by_name(monitor, "network-changed", TRUE);
  ASSERT_TRUE(calls.wait_count("network", 1));
  g_signal_emit_by_name(monitor, "network-changed", FALSE);
  ASSERT_TRUE(calls.wait_count("no network", 1));
  EXPECT_TRUE(logind.inhibits().empty());  // sleep was not asked for
  watch.reset();
  const auto before = calls.all().size();
  g_signal_emit_by_name(monitor, "network-changed", TRUE);
  EXPECT_EQ(calls.all().size(), before);
}

// A watch destroyed while a sleep waits: the `done` that comes later does nothing harmful.
TEST(PowerWatchTest, ADoneAfterTheWatchIsGoneIsHarmless) {
  FakeLoginManager logind;
  Calls calls;
  auto watch = watch_power(calls.handlers());
  ASSERT_TRUE(logind.wait_held(1, 1));
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(calls.wait_count("sleep", 1));
  watch.reset();
  EXPECT_TRUE(logind.wait_held(0, 1));  // the lock goes with the watch
  calls.done(0)();
}

// A login manager that comes later (or comes back after a restart) is given the lock.
TEST(PowerWatchTest, ALoginManagerThatComesLaterGetsTheLock) {
  FakeLoginManager logind(/*serve=*/false);
  Calls calls;
  auto watch = watch_power(calls.handlers());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(logind.inhibits().empty());
  logind.serve_login1();
  ASSERT_TRUE(logind.wait_held(1, 1));
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(calls.wait_count("sleep", 1));
  calls.done(0)();
  EXPECT_TRUE(logind.wait_held(0, 1));
}

// On the caller's own GLib main loop (the GTK shell's): the same lock and the same calls, made
// on that loop's thread.
TEST(PowerWatchTest, OnTheCallersMainLoop) {
  FakeLoginManager logind;
  Calls calls;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::unique_ptr<PowerWatch> watch;
  std::promise<std::thread::id> started;
  std::thread shell([&] {
    g_main_context_push_thread_default(context);
    watch = watch_power(calls.handlers(), {.own_thread = false});
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(loop);
    watch.reset();  // on the loop's thread, as the shell does
    g_main_context_pop_thread_default(context);
  });
  const auto loop_thread = started.get_future().get();
  ASSERT_TRUE(logind.wait_held(1, 1));
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(calls.wait_count("sleep", 1));
  calls.done(0)();  // from another thread than the loop's
  EXPECT_TRUE(logind.wait_held(0, 1));
  logind.prepare_for_sleep(false);
  EXPECT_TRUE(calls.wait_count("resumed", 1));
  EXPECT_TRUE(logind.wait_held(1, 2));
  EXPECT_EQ(calls.thread_of("sleep"), loop_thread);
  g_main_loop_quit(loop);
  shell.join();
  EXPECT_TRUE(logind.wait_held(0, 2));
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace sorvel::platform
