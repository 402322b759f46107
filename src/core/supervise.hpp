#pragma once
// Long-lived tasks never end silently: a task that ends by an exception says so with its area
// tag and starts again, and one that keeps failing ends the agent with a non-zero status.

#include "core/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace sorvel {

// Five failures within a minute: the task cannot be kept running.
class RestartBudget {
 public:
  using Clock = std::chrono::steady_clock;
  bool take(Clock::time_point now = Clock::now()) {
    while (!failures_.empty() && now - failures_.front() > std::chrono::minutes(1)) {
      failures_.pop_front();
    }
    failures_.push_back(now);
    return failures_.size() < 5;
  }

 private:
  std::deque<Clock::time_point> failures_;
};

inline std::string describe_exception(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

[[noreturn]] inline void give_up(std::string_view area, std::string_view what) {
  log::error(std::string(area) + " " + std::string(what) +
             "; it keeps failing and the agent cannot go on");
  log::flush();
  std::_Exit(1);
}

// Awaits run() until it returns; when it ends by an exception, reports "<area> internal error:
// <what>; starting again" and awaits a new run(), which must begin from a clean state.
template <class Run, class Report>
boost::asio::awaitable<void> keep_running(std::string area, Run run, Report report) {
  RestartBudget budget;
  for (;;) {
    std::exception_ptr failure;
    try {
      co_await run();
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    std::string what = "internal error: " + describe_exception(failure);
    if (!budget.take()) give_up(area, what);
    report(area + " " + what + "; starting again");
  }
}

}  // namespace sorvel
