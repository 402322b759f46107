/*
 * Runs posted jobs on one thread, with mutex_ guarding the queue and the stop flag.
 */
#include "core/ordered_worker.hpp"

namespace sorvel {

OrderedWorker::OrderedWorker()
    : thread_([this] {
        std::unique_lock lock(mutex_);
        for (;;) {
          wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
          // Tested before a job is taken, so those still waiting at shutdown are not run.
          if (stopping_) return;
          auto job = std::move(jobs_.front());
          jobs_.pop_front();
          // Unlocked during the job, so that it can itself post another.
          lock.unlock();
          job();
          job = nullptr;  // release what it holds before taking the lock again
          lock.lock();
        }
      }) {}

OrderedWorker::~OrderedWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void OrderedWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

}  // namespace sorvel
