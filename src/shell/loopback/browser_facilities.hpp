#pragma once
// The shell operations for a page in the user's own browser, where the agent has no window of
// its own (headless Linux, and Windows until its WebView2 window lands): the scoped HTTP client
// over the agent's own client, no start at login, and links opened by the browser itself.

#include "shell/page/scope.hpp"
#include "shell/page/window_core.hpp"

#include <boost/asio/any_io_executor.hpp>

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
  Result<void> open_link(const std::string& url) override;
  Result<void> autostart_enable() override;
  Result<void> autostart_disable() override;
  bool autostart_is_enabled() override { return false; }

 private:
  boost::asio::any_io_executor executor_;
  const AgentLink* agent_;
};

}  // namespace sorvel::shell
