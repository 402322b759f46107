#pragma once
// The agent's one asynchronous runtime: one thread, and one strand on it that carries the links
// to OBS and to the service and everything that talks to them. A relayed request then never
// changes thread or waits for a lock; blocking work goes to threads of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <thread>

namespace sorvel {

class Runtime {
 public:
  Runtime();
  ~Runtime();  // stops and joins
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The link strand: every task of the agent runs here.
  boost::asio::any_io_executor executor() { return strand_; }
  boost::asio::io_context& context() { return ioc_; }
  // Stops the thread; queued tasks do not run any more.
  void stop();

 private:
  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::thread thread_;
};

}  // namespace sorvel
