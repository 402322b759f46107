/*
 * Tests a bounded channel between coroutines and threads, and the Waker that lets one task sleep
 * on several channels. send waits while the buffer is full and gives false once the receiver is
 * gone. The receiving side polls with try_receive, waits with receive, or attaches a shared waker
 * and sleeps after an empty poll. A channel ends when its last sender copy is gone and its buffer
 * is empty, so the tests drop their own copies to let receiving loops finish. Most results come
 * back through a promise with a time limit, which turns a lost wake-up into a failure.
 */
#include "core/channel.hpp"
#include "core/items.hpp"
#include "support/channel_blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// The default capacity is 32: the items 0 to 31 fit and item 32, the 33rd, has to wait.
TEST(Channel, SenderWaitsAtItem33UntilTheReceiverTakesOne) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_channel<int>();
  std::atomic<int> sent{0};
  std::promise<void> done;
  // The coroutine has its own copy of tx, but uses sent and done by reference, so those must live
  // until it has finished.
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
  // Gives a 33rd send that wrongly goes through the time to show itself; checked at once, the
  // count could be 32 merely because the sender had not got there yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent, 32) << "the 33rd send must wait while the channel is full";
  // Taking item 0 frees one place, which must wake the waiting sender and let item 32 in.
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
  ASSERT_TRUE(test::blocking_send(tx, 1));
  ASSERT_TRUE(test::blocking_send(tx2, 2));
  // Assigning an empty sender gives up this copy. The channel stays open because tx2 still belongs
  // to it.
  tx = {};
  EXPECT_EQ(rx.try_receive().item, 1);
  tx2 = {};
  auto last = rx.try_receive();
  EXPECT_EQ(last.item, 2);
  // The last item does not announce the end, although no sender is left by now; the next poll
  // reports it, without an item.
  EXPECT_FALSE(last.closed);
  auto end = rx.try_receive();
  EXPECT_FALSE(end.item);
  EXPECT_TRUE(end.closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndWakesBlockedSenders) {
  asio::thread_pool pool(1);
  // With one place, item 0 fills the channel, so the send in the coroutine has to block.
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(test::blocking_send(tx, 0));
  std::promise<bool> result;
  asio::co_spawn(
      pool,
      [&, tx = tx]() mutable -> asio::awaitable<void> { result.set_value(co_await tx.send(1)); },
      asio::detached);
  // Lets the coroutine reach its wait, so that the loss of the receiver has a sleeping sender to
  // wake. If the coroutine is slower than this, its send fails anyway because the receiver is
  // already gone.
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_FALSE(test::blocking_send(tx, 2));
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
  // The strand runs the steps of the receiving task one at a time, although the pool has four
  // threads. The waker is created on that same executor.
  asio::co_spawn(
      asio::make_strand(pool),
      [&, arx = std::move(arx), brx = std::move(brx)]() mutable -> asio::awaitable<void> {
        auto waker = Waker::create(co_await asio::this_coro::executor);
        arx.attach(waker);
        brx.attach(waker);
        std::vector<std::pair<int, int>> got;
        bool a_open = true, b_open = true;
        // Each pass polls both channels once, so a busy one cannot starve the other. The task
        // sleeps after a pass that brought nothing, and a channel counts as finished when it
        // reports closed without an item.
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
          // The flags are tested again because this pass may have closed the last channel, after
          // which nothing would wake the task. An item sent between the poll and the wait must
          // still end the wait, or it would lie in the buffer unseen.
          if (!progress && (a_open || b_open)) co_await waker->wait();
        }
        received.set_value(std::move(got));
      },
      asio::detached);
  for (int s = 0; s < kSenders; ++s) {
    // Odd senders use the first channel and even ones the second, so each channel is shared by two
    // senders.
    auto tx = s % 2 ? atx : btx;
    asio::co_spawn(
        pool,
        [s, tx]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kPerSender; ++i) co_await tx.send({s, i});
        },
        asio::detached);
  }
  // The sender coroutines hold their own copies. Without dropping these two, the channels would
  // stay open and the receiving loop would not end.
  atx = {};
  btx = {};
  auto f = received.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto got = f.get();
  ASSERT_EQ(got.size(), std::size_t{kSenders * kPerSender});
  std::vector<int> next(kSenders, 0);
  // Items of different senders may be mixed, but each sender's numbers must run 0, 1, 2 and so on.
  // Together with the total of 8000 this rules out both gaps and repeats.
  for (auto [s, i] : got) {
    EXPECT_EQ(i, next[s]) << "sender " << s;
    next[s] = i + 1;
  }
  pool.join();
}

TEST(Channel, AWaitingReceiveEndsWithNothingWhenTheLastSenderGoes) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_channel<int>();
  std::promise<std::vector<int>> got;
  asio::co_spawn(
      pool,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        std::vector<int> items;
        while (auto item = co_await rx.receive()) items.push_back(*item);
        got.set_value(std::move(items));
      },
      asio::detached);
  auto tx2 = tx;
  ASSERT_TRUE(test::blocking_send(tx, 1));
  // One sender goes while another remains: the receiver must keep waiting and still get item 2.
  tx = {};
  std::this_thread::sleep_for(20ms);  // let the receiver go to sleep again
  ASSERT_TRUE(test::blocking_send(tx2, 2));
  // No item comes with this; the departure of the last sender must itself wake the sleeping
  // receive, which then gives nullopt and ends the loop.
  tx2 = {};
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<int>{1, 2}));
  pool.join();
}

TEST(Channel, BlockingReceiveSeesItemsThenTheEnd) {
  auto [tx, rx] = make_channel<int>();
  // The thread owns the sole sender, so the channel closes when the thread ends. The nullopt
  // expected after item 99 depends on that.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) test::blocking_send(tx, i);  // waits at 32 for the receiver
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(test::blocking_receive(rx), i);
  EXPECT_EQ(test::blocking_receive(rx), std::nullopt);
  sender.join();
}

// A receiver moved onto another channel after it has received must wake for the new channel.
TEST(Channel, AReceiverMovedOntoAnotherChannelStillWakes) {
  asio::thread_pool pool(2);
  auto [atx, arx] = make_channel<int>();
  auto [btx, brx] = make_channel<int>();
  ASSERT_TRUE(test::blocking_send(atx, 1));
  std::promise<std::optional<int>> got;
  asio::co_spawn(
      pool,
      [&, rx = std::move(arx), other = std::move(brx)]() mutable -> asio::awaitable<void> {
        EXPECT_EQ(co_await rx.receive(), 1);
        // The receiver has already waited on or taken from the first channel. Any link between it
        // and its waker has to be made anew for the second, or the next receive would sleep
        // through item 2.
        rx = std::move(other);
        got.set_value(co_await rx.receive());
      },
      asio::detached);
  // Lets the second receive fall asleep first, so that item 2 has to wake it and is not simply
  // found in the buffer.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(test::blocking_send(btx, 2));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), 2);
  pool.join();
}

// One task sleeping on two channels and a deadline: the deadline ends the wait when nothing
// comes, and items that arrive around a timeout are still taken, each exactly once.
TEST(Channel, WaitingOnTwoChannelsAndADeadlineLosesNothing) {
  asio::thread_pool pool(3);
  auto [atx, arx] = make_channel<int>();
  auto [btx, brx] = make_channel<int>();
  constexpr int kPerChannel = 300;
  std::promise<std::pair<std::vector<int>, int>> result;
  asio::co_spawn(
      asio::make_strand(pool),
      [&, arx = std::move(arx), brx = std::move(brx)]() mutable -> asio::awaitable<void> {
        auto waker = Waker::create(co_await asio::this_coro::executor);
        arx.attach(waker);
        brx.attach(waker);
        std::vector<int> got;
        int timeouts = 0;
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
          // After progress the channels are polled again without sleeping; if both are closed, the
          // loop condition ends the task.
          if (progress || !(a_open || b_open)) continue;
          // Each wait gets a fresh deadline one millisecond ahead. Reaching it loses nothing,
          // because the next pass polls both channels as usual.
          auto deadline = Waker::clock::now() + 1ms;
          co_await waker->wait(deadline);
          if (Waker::clock::now() >= deadline) ++timeouts;
        }
        result.set_value({std::move(got), timeouts});
      },
      asio::detached);
  std::thread a([tx = std::move(atx)]() mutable {
    for (int i = 0; i < kPerChannel; ++i) {
      test::blocking_send(tx, i);
      // Pauses at 0, 16, 32 and so on up to 288. Each pause is longer than the one-millisecond
      // deadline, so some waits should run out when the other channel is quiet too.
      if (i % 16 == 0) std::this_thread::sleep_for(2ms);  // let deadlines pass now and then
    }
  });
  std::thread b([tx = std::move(btx)]() mutable {
    for (int i = 0; i < kPerChannel; ++i) {
      // The offset shows which channel an item came from: values below 1000 belong to the first,
      // 1000 to 1299 to the second.
      test::blocking_send(tx, 1000 + i);
      if (i % 16 == 0) std::this_thread::sleep_for(3ms);
    }
  });
  a.join();
  b.join();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto [got, timeouts] = f.get();
  EXPECT_GT(timeouts, 0) << "the deadline should have ended some waits";
  std::vector<int> a_items, b_items;
  for (int v : got) (v < 1000 ? a_items : b_items).push_back(v);
  ASSERT_EQ(a_items.size(), std::size_t{kPerChannel});
  ASSERT_EQ(b_items.size(), std::size_t{kPerChannel});
  for (int i = 0; i < kPerChannel; ++i) {
    EXPECT_EQ(a_items[i], i);
    EXPECT_EQ(b_items[i], 1000 + i);
  }
  pool.join();
}

// Many coroutine senders block on a full channel; a slow receiver takes everything.
TEST(Channel, BlockedSendersAllGetThroughWithNothingLostOrDuplicated) {
  constexpr int kSenders = 8, kPerSender = 500;
  asio::thread_pool pool(3);
  // Eight senders compete for four places, so several of them are blocked at the same time.
  auto [tx, rx] = make_channel<int>(4);
  for (int s = 0; s < kSenders; ++s) {
    asio::co_spawn(
        pool,
        [s, tx]() -> asio::awaitable<void> {
          // Gives every item its own number from 0 to 3999; item 3 of sender 2, for example, is 2
          // * 500 + 3 = 1003.
          for (int i = 0; i < kPerSender; ++i) {
            if (!co_await tx.send(s * kPerSender + i)) co_return;
          }
        },
        asio::detached);
  }
  tx = {};
  std::vector<int> seen(kSenders * kPerSender, 0);
  int count = 0;
  while (auto item = test::blocking_receive(rx)) {
    ++seen[*item];
    if (++count % 500 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(count, kSenders * kPerSender);
  // The total alone would not notice one item lost and another delivered twice; counting the
  // numbers seen exactly once does.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kSenders * kPerSender);
  pool.join();
}

// Items written inline in a co_await (GCC 12 used to free them twice: ASan catches it).
TEST(Channel, ItemsBuiltInsideACoAwaitArriveIntact) {
  // Nothing receives while the coroutine runs. Each channel gets at most two items, far below its
  // capacity of 32, so no send has to wait.
  asio::io_context ioc;
  auto [relay_tx, relay_rx] = make_channel<RelayCommand>();
  auto [obs_tx, obs_rx] = make_channel<ObsCommand>();
  auto [resp_tx, resp_rx] = make_channel<ObsResponse>();
  auto [req_tx, req_rx] = make_channel<obs_cmd::Request>();
  // 100 characters are too long for the buffer inside a std::string, so the text lives on the
  // heap, where a double free can be detected.
  const std::string long_text(100, 'x');
  asio::co_spawn(
      ioc,
      [&, relay_tx = relay_tx, obs_tx = obs_tx, resp_tx = resp_tx,
       req_tx = req_tx]() -> asio::awaitable<void> {
        co_await relay_tx.send(
            relay_cmd::Connect{"ws://localhost:8080/" + long_text, long_text, "k"});
        co_await relay_tx.send(relay_cmd::ObsStatus{"connected" + long_text});
        co_await obs_tx.send(obs_cmd::Connect{"host" + long_text, 4455, long_text});
        // (A braced nlohmann::json inside the co_await does not compile with GCC 12.)
        nlohmann::json data = {{"a", long_text}}, response = {{"b", long_text}};
        co_await req_tx.send(obs_cmd::Request{"GetVersion" + long_text, long_text, data});
        co_await resp_tx.send(ObsResponse{"c" + long_text, response});
      },
      asio::detached);
  ioc.run_for(20s);
  auto connect = std::get<relay_cmd::Connect>(*relay_rx.try_receive().item);
  EXPECT_EQ(connect.url, "ws://localhost:8080/" + long_text);
  EXPECT_EQ(connect.token, long_text);
  EXPECT_EQ(std::get<relay_cmd::ObsStatus>(*relay_rx.try_receive().item).status,
            "connected" + long_text);
  EXPECT_EQ(std::get<obs_cmd::Connect>(*obs_rx.try_receive().item).host, "host" + long_text);
  auto request = *req_rx.try_receive().item;
  EXPECT_EQ(request.correlation_id, long_text);
  EXPECT_EQ(request.request_data, (nlohmann::json{{"a", long_text}}));
  EXPECT_EQ(resp_rx.try_receive().item->response_data, (nlohmann::json{{"b", long_text}}));
}

TEST(Waker, WaitEndsAtTheDeadlineWithoutANotification) {
  asio::io_context ioc;
  bool woke = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto waker = Waker::create(co_await asio::this_coro::executor);
        // The waker is attached to no channel and nobody notifies it, so the deadline is the one
        // thing that can end this wait.
        co_await waker->wait(Waker::clock::now() + 10ms);
        woke = true;
      },
      asio::detached);
  // Returns shortly after the 10 ms wait, when the coroutine is done. If the wait did not end,
  // run_for would stop after 20 seconds with woke still false.
  ioc.run_for(20s);
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace sorvel
