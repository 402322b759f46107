#include "core/runtime.hpp"

#include <algorithm>

namespace sorvel {

Runtime::Runtime(unsigned threads)
    : ioc_(static_cast<int>(threads ? threads : std::max(2u, std::thread::hardware_concurrency()))),
      work_(ioc_.get_executor()) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace sorvel
