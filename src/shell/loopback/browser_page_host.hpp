#pragma once
// The settings page in the user's own browser, for a program with no window of its own
// (sorvel-agent-headless --settings-ui, sorvel-agent.exe): the page's server on a thread of its
// own (the window core's), the shell operations a browser page gets, and the agent behind it.

#include "core/result.hpp"
#include "shell/loopback/browser_facilities.hpp"
#include "shell/loopback/loopback_page.hpp"
#include "shell/page/agent_adapter.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace sorvel::shell {

// The file in the data folder that holds the port the page was last served on (no secret).
inline constexpr const char* kPagePortFile = "settings-page-port";
std::optional<std::filesystem::path> default_page_port_file();
// The port a port file holds: a decimal number from 1 to 65535 and a line break; none else.
std::optional<std::uint16_t> read_page_port(const std::filesystem::path& file);

class BrowserPageHost {
 public:
  // The page's shell operations; a platform's own (Windows' Run value) replace the default.
  using MakeFacilities = std::function<std::unique_ptr<BrowserFacilities>(
      boost::asio::any_io_executor executor, const AgentLink& agent)>;

  // Serves the page, before the agent is set up, so that the page's core sees the first events.
  // With no port given, the one of last time (kept in `port_file`, by default the data folder's
  // kPagePortFile) when it is free, else a new one, which is kept for next time: a tab open
  // across a restart finds its agent again. Fails with the reason when no port can be bound.
  static Result<std::unique_ptr<BrowserPageHost>> start(
      LoopbackOptions options = {}, MakeFacilities make = {},
      std::optional<std::filesystem::path> port_file = default_page_port_file());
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
