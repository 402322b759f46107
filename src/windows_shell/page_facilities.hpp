#pragma once
// The settings page on Windows, until the WebView2 window lands: the loopback page in the
// user's default browser, with start at login through the current user's Run key.

// Asio (through the shell's headers) before <windows.h>.
#include "shell/loopback/browser_facilities.hpp"
#include "windows_shell/registration.hpp"

#include <string>

namespace sorvel::winshell {

// The browser page's shell operations; "Launch on startup" switches the Run value.
class PageFacilities final : public shell::BrowserFacilities {
 public:
  PageFacilities(boost::asio::any_io_executor executor, const shell::AgentLink& agent,
                 RunAtLogin run)
      : BrowserFacilities(std::move(executor), agent), run_(std::move(run)) {}

  Result<void> autostart_enable() override { return run_.enable(); }
  Result<void> autostart_disable() override { return run_.disable(); }
  bool autostart_is_enabled() override { return run_.is_enabled(); }

 private:
  RunAtLogin run_;
};

// Opens an http URL in the user's default browser. The error's text never holds the URL (it
// carries the page's single-use key).
Result<void> open_in_browser(const std::string& url);

}  // namespace sorvel::winshell
