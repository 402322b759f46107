#pragma once
// The settings page in the user's own browser, for a program with no window of its own
// (sorvel-agent-headless --settings-ui, sorvel-agent.exe): the page's server on a thread of its
// own (the window core's), the shell operations a browser page gets, and the agent behind it.

#include "core/result.hpp"
#include "shell/agent_adapter.hpp"
#include "shell/browser_facilities.hpp"
#include "shell/loopback_page.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <thread>

namespace sorvel::shell {

class BrowserPageHost {
 public:
  // The page's shell operations; a platform's own (Windows' Run value) replace the default.
  using MakeFacilities = std::function<std::unique_ptr<BrowserFacilities>(
      boost::asio::any_io_executor executor, const AgentLink& agent)>;

  // Serves the page, before the agent is set up, so that the page's core sees the first events.
  // Fails with the reason when the port cannot be bound.
  static Result<std::unique_ptr<BrowserPageHost>> start(LoopbackOptions options = {},
                                                        MakeFacilities make = {});
  ~BrowserPageHost();
  BrowserPageHost(const BrowserPageHost&) = delete;
  BrowserPageHost& operator=(const BrowserPageHost&) = delete;

  LoopbackPage& page() { return *page_; }
  // The agent, once set up: the window's commands as a page without a window answers them,
  // and the page's link to it.
  void attach(app::Agent& agent);

 private:
  BrowserPageHost() = default;

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  AppAgentLink link_;
  std::unique_ptr<BrowserFacilities> facilities_;
  std::shared_ptr<LoopbackPage> page_;
  std::thread thread_;
};

}  // namespace sorvel::shell
