#pragma once
// Bounded multi-sender, single-receiver channel for the agent's long-lived tasks.
//
// Boost 1.81's experimental channels drop buffered items on close, break after a cancelled
// receive and lose an item when two receives race, so the agent uses this small type instead:
// a mutex-guarded deque, senders that wait while it is full, and a Waker through which one
// receiving task can sleep on several channels and a deadline at once without ever cancelling
// a receive (it polls with try_receive after every wake-up, so nothing can be lost).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace sorvel {

namespace asio = boost::asio;

inline constexpr std::size_t kChannelCapacity = 32;

// Wakes one sleeping coroutine from any thread. The timer is only touched on its own strand:
// notify() posts the cancel there and wait() runs its check-and-sleep there, so a notification
// can never slip between the check and the sleep. Spurious wake-ups are possible; callers
// re-poll their sources after every wait.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  using clock = std::chrono::steady_clock;

  // notify() needs shared_from_this: a Waker only ever lives in a shared_ptr. An executor that
  // is a strand already serves as the Waker's strand, so a task on it sleeps without a hop.
  static std::shared_ptr<Waker> create(const asio::any_io_executor& ex) {
    return std::shared_ptr<Waker>(new Waker(ex));
  }

  void notify() {
    {
      std::lock_guard lock(mutex_);
      if (notified_) return;
      notified_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // Returns after notify() or at the deadline, whichever comes first.
  asio::awaitable<void> wait(clock::time_point deadline = clock::time_point::max()) {
    // Named first: GCC 12 miscompiles co_await inside a larger expression.
    auto ex = co_await asio::this_coro::executor;
    if (ex == strand_) {
      co_await sleep(shared_from_this(), deadline);
    } else {
      co_await asio::co_spawn(strand_, sleep(shared_from_this(), deadline), asio::use_awaitable);
    }
  }

 private:
  static asio::awaitable<void> sleep(std::shared_ptr<Waker> self, clock::time_point deadline) {
    {
      std::lock_guard lock(self->mutex_);
      if (self->notified_) {
        self->notified_ = false;
        co_return;
      }
    }
    self->timer_.expires_at(deadline);
    boost::system::error_code ec;
    co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(self->mutex_);
    self->notified_ = false;
  }

  static asio::any_io_executor serial(const asio::any_io_executor& ex) {
    if (ex.target<asio::strand<asio::io_context::executor_type>>() ||
        ex.target<asio::strand<asio::any_io_executor>>()) {
      return ex;
    }
    return asio::make_strand(ex);
  }

  explicit Waker(const asio::any_io_executor& ex) : strand_(serial(ex)), timer_(strand_) {}

  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  std::mutex mutex_;
  bool notified_ = false;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Waker> receiver_waker;
  std::vector<std::shared_ptr<Waker>> blocked_senders;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Queues the item, waiting while the channel is full. False when the receiver is gone.
  asio::awaitable<bool> send(T item) const {
    if (!state_) co_return false;
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waker> me;  // made only when the channel is full
    for (;;) {
      std::shared_ptr<Waker> receiver;
      bool queued = false;
      {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) co_return false;
        if (state_->items.size() < state_->capacity) {
          state_->items.push_back(std::move(item));
          receiver = state_->receiver_waker;
          queued = true;
        } else {
          if (!me) me = Waker::create(ex);
          state_->blocked_senders.push_back(me);
        }
      }
      if (queued) {
        if (receiver) receiver->notify();
        co_return true;
      }
      co_await me->wait();
    }
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::shared_ptr<Waker> receiver;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) receiver = state_->receiver_waker;
    }
    if (receiver) receiver->notify();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  struct Polled {
    std::optional<T> item;
    bool closed = false;  // no item, and no sender left to produce one
  };

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      // The waker goes with the channel it is attached to: keeping ours would leave receive()
      // asleep on a waker that the new channel never notifies.
      own_waker_ = std::move(other.own_waker_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  explicit operator bool() const { return state_ != nullptr; }

  // The waker is notified whenever an item arrives or the last sender goes. One waker may be
  // attached to several receivers, so a task can sleep on all of its sources at once.
  void attach(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(state_->mutex);
    state_->receiver_waker = std::move(waker);
  }

  Polled try_receive() {
    Polled out;
    std::vector<std::shared_ptr<Waker>> blocked;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->items.empty()) {
        out.item.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
        blocked.swap(state_->blocked_senders);
      } else {
        out.closed = state_->senders == 0;
      }
    }
    if (out.item) {
      for (auto& s : blocked) s->notify();
    }
    return out;
  }

  // Waits for the next item; nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> receive() {
    if (!own_waker_) {
      own_waker_ = Waker::create(co_await asio::this_coro::executor);
      attach(own_waker_);
    }
    for (;;) {
      auto polled = try_receive();
      if (polled.item) co_return std::move(polled.item);
      if (polled.closed) co_return std::nullopt;
      co_await own_waker_->wait();
    }
  }

 private:
  void release() {
    if (!state_) return;
    std::vector<std::shared_ptr<Waker>> blocked;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->receiver_waker.reset();
      blocked.swap(state_->blocked_senders);
      dropped.swap(state_->items);
    }
    for (auto& s : blocked) s->notify();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::shared_ptr<Waker> own_waker_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = kChannelCapacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace sorvel
