#pragma once
// Queues items for a channel from code that must not wait (event listeners, GUI handlers):
// push() returns at once, and one task at a time sends the queued items in push order, waiting
// for room as any sender does. Separate tasks per item could overtake one another while the
// channel is full, so a later "disconnected" could reach the receiver before an earlier
// "connected".

#include "core/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace sorvel {

template <class T>
class SendQueue : public std::enable_shared_from_this<SendQueue<T>> {
 public:
  static std::shared_ptr<SendQueue> create(asio::any_io_executor ex, Sender<T> tx) {
    return std::shared_ptr<SendQueue>(new SendQueue(std::move(ex), std::move(tx)));
  }

  // A failed send (receiver gone) drops the item silently.
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      if (draining_) return;
      draining_ = true;
    }
    asio::co_spawn(ex_, drain(this->shared_from_this()), asio::detached);
  }

 private:
  SendQueue(asio::any_io_executor ex, Sender<T> tx) : ex_(std::move(ex)), tx_(std::move(tx)) {}

  static asio::awaitable<void> drain(std::shared_ptr<SendQueue> self) {
    for (;;) {
      std::optional<T> item;
      {
        std::lock_guard lock(self->mutex_);
        if (self->items_.empty()) {
          self->draining_ = false;
          co_return;
        }
        item.emplace(std::move(self->items_.front()));
        self->items_.pop_front();
      }
      co_await self->tx_.send(std::move(*item));
    }
  }

  asio::any_io_executor ex_;
  Sender<T> tx_;
  std::mutex mutex_;
  std::deque<T> items_;
  bool draining_ = false;
};

}  // namespace sorvel
