#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SenderWaitsAtItem33UntilTheReceiverTakesOne) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_channel<int>();
  std::atomic<int> sent{0};
  std::promise<void> done;
  asio::co_spawn(
      pool,
      [&, tx = tx]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 33; ++i) {
          EXPECT_TRUE(co_await tx.send(i));
          ++sent;
        }
        done.set_value();
      },
      asio::detached);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sent < 32 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(sent, 32);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent, 32) << "the 33rd send must wait while the channel is full";
  auto first = rx.try_receive();
  ASSERT_TRUE(first.item);
  EXPECT_EQ(*first.item, 0);
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(sent, 33);
  for (int i = 1; i < 33; ++i) EXPECT_EQ(rx.try_receive().item, i);
  pool.join();
}

TEST(Channel, ClosesForTheReceiverOnlyAfterTheLastSenderAndTheBufferedItems) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.blocking_send(1));
  ASSERT_TRUE(tx2.blocking_send(2));
  tx = {};
  EXPECT_EQ(rx.try_receive().item, 1);
  tx2 = {};
  auto last = rx.try_receive();
  EXPECT_EQ(last.item, 2);
  EXPECT_FALSE(last.closed);
  auto end = rx.try_receive();
  EXPECT_FALSE(end.item);
  EXPECT_TRUE(end.closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndWakesBlockedSenders) {
  asio::thread_pool pool(1);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.blocking_send(0));
  std::promise<bool> result;
  asio::co_spawn(
      pool,
      [&, tx = tx]() mutable -> asio::awaitable<void> { result.set_value(co_await tx.send(1)); },
      asio::detached);
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_FALSE(tx.blocking_send(2));
  pool.join();
}

// Many senders on a busy pool, one receiving task sleeping on two channels with one waker:
// every item arrives exactly once and each sender's items keep their order.
TEST(Channel, OneTaskWaitsOnTwoChannelsWithoutLosingAnything) {
  constexpr int kSenders = 4, kPerSender = 2000;
  asio::thread_pool pool(4);
  auto [atx, arx] = make_channel<std::pair<int, int>>();
  auto [btx, brx] = make_channel<std::pair<int, int>>();
  std::promise<std::vector<std::pair<int, int>>> received;
  asio::co_spawn(
      asio::make_strand(pool),
      [&, arx = std::move(arx), brx = std::move(brx)]() mutable -> asio::awaitable<void> {
        auto waker = Waker::create(co_await asio::this_coro::executor);
        arx.attach(waker);
        brx.attach(waker);
        std::vector<std::pair<int, int>> got;
        bool a_open = true, b_open = true;
        while (a_open || b_open) {
          bool progress = false;
          for (auto* rx : {&arx, &brx}) {
            auto p = rx->try_receive();
            if (p.item) {
              got.push_back(*p.item);
              progress = true;
            } else if (p.closed) {
              (rx == &arx ? a_open : b_open) = false;
            }
          }
          if (!progress && (a_open || b_open)) co_await waker->wait();
        }
        received.set_value(std::move(got));
      },
      asio::detached);
  for (int s = 0; s < kSenders; ++s) {
    auto tx = s % 2 ? atx : btx;
    asio::co_spawn(
        pool,
        [s, tx]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kPerSender; ++i) co_await tx.send({s, i});
        },
        asio::detached);
  }
  atx = {};
  btx = {};
  auto f = received.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto got = f.get();
  ASSERT_EQ(got.size(), std::size_t{kSenders * kPerSender});
  std::vector<int> next(kSenders, 0);
  for (auto [s, i] : got) {
    EXPECT_EQ(i, next[s]) << "sender " << s;
    next[s] = i + 1;
  }
  pool.join();
}

TEST(Waker, WaitEndsAtTheDeadlineWithoutANotification) {
  asio::io_context ioc;
  bool woke = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto waker = Waker::create(co_await asio::this_coro::executor);
        co_await waker->wait(Waker::clock::now() + 10ms);
        woke = true;
      },
      asio::detached);
  ioc.run_for(20s);
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace sorvel
