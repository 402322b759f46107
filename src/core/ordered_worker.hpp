#pragma once
// A plain thread that runs jobs one at a time, in the order they were posted. It takes the work
// that may block (the credential store: D-Bus, RPC, a keyring prompt) away from the GUI thread
// and from the runtime that serves the links, and it keeps settings saves in their order.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace sorvel {

class OrderedWorker {
 public:
  OrderedWorker();
  ~OrderedWorker();  // finishes the running job, drops the rest
  OrderedWorker(const OrderedWorker&) = delete;
  OrderedWorker& operator=(const OrderedWorker&) = delete;

  void post(std::function<void()> job);

  // Runs job on the worker, then completes on the caller's executor (for a coroutine: resumes
  // it where it runs), with the exception the job threw, if any. A job dropped at shutdown
  // never completes; its handler is destroyed. The caller's execution context must outlive the
  // worker's thread: posting to it is the job's last step, and asio touches the context until
  // the post returns.
  template <class CompletionToken>
  auto async_run(std::function<void()> job, CompletionToken&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<CompletionToken, void(std::exception_ptr)>(
        [this](auto handler, std::function<void()> job) {
          using Handler = decltype(handler);
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          // std::function wants a copyable job; the handler is move-only.
          auto shared = std::make_shared<Handler>(std::move(handler));
          post(
              [job = std::move(job), shared = std::move(shared), work = std::move(work)]() mutable {
                std::exception_ptr error;
                try {
                  job();
                } catch (...) {
                  error = std::current_exception();
                }
                // Everything of the caller's goes with the completion: once it is queued, it may
                // run and its context end before this thread is back.
                auto executor =
                    asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
                asio::post(executor, [shared = std::move(shared), work = std::move(work),
                                      error = std::move(error)] {
                  Handler handler = std::move(*shared);
                  std::move(handler)(error);
                });
              });
        },
        token, std::move(job));
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sorvel
