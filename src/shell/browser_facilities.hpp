#pragma once
// The shell operations for a page in the user's own browser, where the agent has no window of
// its own (headless Linux, and Windows until its WebView2 window lands): the scoped HTTP client
// over the agent's own client, no start at login, and links opened by the browser itself.

#include "app/agent.hpp"
#include "shell/scope.hpp"
#include "shell/window_core.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <vector>

namespace sorvel::shell {

// Start at login is refused here; a platform that has it (Windows' Run key) overrides the three.
class BrowserFacilities : public ShellFacilities {
 public:
  // The HTTP scope follows the service `agent` is configured for, asked anew for each request.
  BrowserFacilities(boost::asio::any_io_executor executor, const AgentLink& agent);

  // The window's methods, headers and bodies within the scope (shell/page_http.hpp).
  void http(const nlohmann::json& args, AnswerCallback done) override;
  std::string platform() const override;
  // Nothing to do here: the link passed the open scope, and the page opens it in the browser.
  std::string open_link(const std::string& url) override;
  std::string autostart_enable() override;
  std::string autostart_disable() override;
  bool autostart_is_enabled() override { return false; }

 private:
  boost::asio::any_io_executor executor_;
  const AgentLink* agent_;
};

// `resize_window` and `minimize_window` where there is no window: the arguments are checked as
// the window's are, then the answer is null.
void register_windowless_commands(app::CommandTable& table);

// The bridge's view of an agent that is set up after the page's server has started (so that
// the server sees the first events); no page can call before attach().
class LateAgentLink final : public AgentLink {
 public:
  void attach(app::Agent& agent) { agent_.store(&agent); }

  void invoke(const std::string& cmd, const nlohmann::json& args, AnswerCallback done) override;
  void open_links(const std::vector<std::string>& urls) override;
  void disconnect_all() override;
  void set_remote_paused(bool paused) override;
  std::string service_url() const override;

 private:
  std::atomic<app::Agent*> agent_{nullptr};
};

}  // namespace sorvel::shell
