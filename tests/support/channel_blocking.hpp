#pragma once
// Channel operations for plain test threads: send waits for room, receive for an item.

#include "core/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace sorvel::test {

// Runs the channel's own send on a private context: its waits are the real ones.
template <class T>
bool blocking_send(const Sender<T>& tx, T item) {
  boost::asio::io_context ioc;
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
