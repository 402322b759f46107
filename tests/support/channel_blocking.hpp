#pragma once
// Channel operations for plain test threads: send waits for room, receive for an item.

#include "core/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace sorvel::test {

// The context a thread's sends wait on, one per thread. It outlives the thread and every send:
// a receiver may still hold a sender's waker (whose timer belongs to this context) for a moment
// after the send has returned.
inline boost::asio::io_context& sending_context() {
  static std::mutex mutex;
  static std::list<boost::asio::io_context> contexts;  // a test starts a few threads at most
  thread_local boost::asio::io_context* mine = [] {
    std::lock_guard lock(mutex);
    return &contexts.emplace_back();
  }();
  return *mine;
}

// Runs the channel's own send on this thread's context: its waits are the real ones.
template <class T>
bool blocking_send(const Sender<T>& tx, T item) {
  boost::asio::io_context& ioc = sending_context();
  ioc.restart();
  bool sent = false;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { sent = co_await tx.send(std::move(item)); },
      boost::asio::detached);
  ioc.run();
  return sent;
}

// Polls: a receiver keeps the waker of the executor it first received on.
template <class T>
std::optional<T> blocking_receive(Receiver<T>& rx) {
  for (;;) {
    auto polled = rx.try_receive();
    if (polled.item) return std::move(polled.item);
    if (polled.closed) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace sorvel::test
