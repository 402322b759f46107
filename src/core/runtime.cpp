#include "core/runtime.hpp"

#include "core/log.hpp"

#include <exception>
#include <string>

namespace sorvel {

Runtime::Runtime()
    : work_(ioc_.get_executor()), strand_(boost::asio::make_strand(ioc_)), thread_([this] {
        // A handler that throws must not take the links down with the thread: say so, go on.
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (const std::exception& e) {
            log::error(std::string("[Agent] internal error: ") + e.what());
          } catch (...) {
            log::error("[Agent] internal error");
          }
        }
      }) {}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  work_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace sorvel
