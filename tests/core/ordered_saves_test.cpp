// Settings saves written outside the lock and on the ordered worker: the last record asked for is
// the one that stays, and a coroutine that hands a write to the worker resumes where it ran.

#include "core/ordered_worker.hpp"
#include "core/settings.hpp"
#include "core/settings_store.hpp"
#include "support/async_test.hpp"
#include "support/memory_credential_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class OrderedSavesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("sorvel-saves");
    store_ = std::make_shared<SettingsStore>(dir_ / "settings.json", creds_, LoadedSettings{});
  }
  void TearDown() override { fs::remove_all(dir_); }

  AgentSettings on_disk() const {
    std::ifstream in(dir_ / "settings.json", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    AgentSettings read = parse_settings_text(text.str()).value();
    read.accessToken = creds_->entries()["accessToken"];
    return read;
  }

  static void sign_in_as(AgentSettings& s, const std::string& who) {
    s.obsHost = who;
    s.accessToken = "token-of-" + who;
  }

  fs::path dir_;
  std::shared_ptr<test::MemoryCredentialStore> creds_ =
      std::make_shared<test::MemoryCredentialStore>();
  std::shared_ptr<SettingsStore> store_;
};

TEST_F(OrderedSavesTest, AnEarlierRecordNeverReplacesALaterOne) {
  PendingSave first = store_->update([](AgentSettings& s) { sign_in_as(s, "first"); });
  PendingSave second = store_->update([](AgentSettings& s) { sign_in_as(s, "second"); });
  store_->write(second);
  store_->write(first);  // finishes last, but was asked for first
  EXPECT_EQ(on_disk().obsHost, "second");
  EXPECT_EQ(on_disk().accessToken, "token-of-second");
  EXPECT_EQ(on_disk(), store_->snapshot());
}

TEST_F(OrderedSavesTest, ConcurrentSavesAreWrittenInTheOrderTheyWereAskedFor) {
  constexpr int kRounds = 100;
  std::vector<std::string> asked;  // filled under the store's lock: in the order of asking
  std::vector<std::thread> savers;
  for (const char* who : {"a", "b"}) {
    savers.emplace_back([&, who] {
      for (int i = 0; i < kRounds; ++i) {
        PendingSave save = store_->update([&](AgentSettings& s) {
          sign_in_as(s, who + std::to_string(i));
          asked.push_back(s.accessToken);
        });
        std::this_thread::yield();  // lets the other thread ask for a save in between
        store_->write(save);
      }
    });
  }
  for (auto& t : savers) t.join();

  // Some saves are skipped (a later one was on disk already); the rest keep their order.
  auto written = creds_->written("accessToken");
  ASSERT_FALSE(written.empty());
  auto position = asked.begin();
  for (const auto& token : written) {
    auto found = std::find(position, asked.end(), token);
    ASSERT_NE(found, asked.end()) << token << " was written after a later record";
    position = found + 1;
  }
  EXPECT_EQ(written.back(), asked.back());
  EXPECT_EQ(on_disk(), store_->snapshot());
}

TEST(OrderedWorker, RunsTheJobOnItsThreadAndResumesTheCallerWhereItRan) {
  test::AsyncRuntime runtime(1);
  OrderedWorker worker;  // ends before the runtime it posts to
  auto ids = runtime.run([&]() -> asio::awaitable<std::vector<std::thread::id>> {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    std::function<void()> job = [&] { seen.push_back(std::this_thread::get_id()); };
    auto ran = worker.async_run(std::move(job), asio::use_awaitable);
    co_await std::move(ran);
    seen.push_back(std::this_thread::get_id());
    co_return seen;
  }());
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[1], ids[0]) << "the job ran on the caller's thread";
  EXPECT_EQ(ids[2], ids[0]) << "the caller resumed elsewhere";
}

TEST(OrderedWorker, AJobsExceptionReachesTheCaller) {
  test::AsyncRuntime runtime(1);
  OrderedWorker worker;  // ends before the runtime it posts to
  auto text = runtime.run([&]() -> asio::awaitable<std::string> {
    std::function<void()> job = [] { throw std::runtime_error("the store broke"); };
    auto ran = worker.async_run(std::move(job), asio::use_awaitable);
    try {
      co_await std::move(ran);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(text, "the store broke");
  // The worker goes on with the next job.
  std::function<void()> nothing = [] {};
  runtime.run(worker.async_run(std::move(nothing), asio::use_awaitable));
}

}  // namespace
}  // namespace sorvel
