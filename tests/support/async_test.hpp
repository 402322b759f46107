#pragma once
// Runs coroutines on a small multi-threaded io_context from a plain test thread, with a generous
// bound so that a hang fails the test instead of stalling the suite.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kBound = std::chrono::seconds(20);

class AsyncRuntime {
 public:
  explicit AsyncRuntime(int threads = 2) : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~AsyncRuntime() { shutdown(); }

  void shutdown() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  asio::io_context& context() { return ioc_; }
  asio::any_io_executor executor() { return ioc_.get_executor(); }
  // One strand for link work, as the agent runs its links.
  asio::any_io_executor strand() { return strand_; }

  // Runs the coroutine to its end and returns its value; throws when it takes longer than bound.
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::steady_clock::duration bound = kBound) {
    auto future = asio::co_spawn(ioc_, std::move(op), asio::use_future);
    if (future.wait_for(bound) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish within the bound");
    }
    return future.get();
  }

  void run(asio::awaitable<void> op, std::chrono::steady_clock::duration bound = kBound) {
    auto future = asio::co_spawn(ioc_, std::move(op), asio::use_future);
    if (future.wait_for(bound) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish within the bound");
    }
    future.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(ioc_);
  std::vector<std::thread> threads_;
};

// Waits (polling) until the condition holds; false after the bound.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration bound = kBound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A new empty folder under the system's temporary folder.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::random_device random;
  for (;;) {
    auto dir = std::filesystem::temp_directory_path() /
               (prefix + "-" + std::to_string(random()) + std::to_string(random()));
    if (std::filesystem::create_directory(dir)) return dir;
  }
}

// Sleeps inside a coroutine.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace sorvel::test
