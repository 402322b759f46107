#pragma once
// The loopback transport of the window core: the settings page served on 127.0.0.1 to the
// user's own browser, with the bridge over one WebSocket per page (docs/bridge.md).
//
// Access: open_url() makes a URL with a fresh single-use key (256 bits); the page trades it for
// an HttpOnly, SameSite=Strict session cookie and is redirected to a clean URL. Every request
// and the upgrade need that cookie, a loopback Host header and a loopback peer; the upgrade
// also needs an Origin equal to its Host. Nothing but the embedded page and /bridge is served.
//
// Threading: everything runs on the io_context given to start(), which one thread runs; that
// thread is the window core's.

#include "shell/assets.hpp"
#include "shell/window_core.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sorvel::shell {

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: chosen at start
  // A page that sends nothing for this long is gone (the page sends a keep-alive every 20 s).
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // An event or answer the browser does not take within this drops the page's socket.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  std::size_t max_message = 1024 * 1024;           // from the page
  std::size_t max_queued_bytes = 8 * 1024 * 1024;  // to the page
  std::size_t max_open_keys = 16;  // keys made and not used yet; the oldest go first
};

// The path of the page's WebSocket and of the key exchange.
inline constexpr const char* kBridgePath = "/bridge";
inline constexpr const char* kOpenPath = "/open";
inline constexpr const char* kSessionCookie = "sorvel_session";

class LoopbackPage {
 public:
  struct Started;
  // Listens on 127.0.0.1 and serves `assets` with `csp`; pages talk to `agent` through a
  // window core of their own. Everything the arguments name must outlive the page.
  static Started start(boost::asio::io_context& ioc, AgentLink& agent, ShellFacilities& facilities,
                       const AssetTable& assets, std::string csp, LoopbackOptions options = {});

  virtual ~LoopbackPage() = default;
  virtual std::uint16_t port() const = 0;
  // "Open settings": http://127.0.0.1:<port>/open?key=<fresh key>. Any thread.
  virtual std::string open_url() = 0;
  // An agent event for the pages; any thread.
  virtual void post_event(std::string name, JsonValue payload) = 0;
  // The pages connected now (their WebSocket is open); any thread.
  virtual std::size_t open_pages() const = 0;
  // Stops listening and drops every page. Any thread.
  virtual void stop() = 0;
};

struct LoopbackPage::Started {
  std::shared_ptr<LoopbackPage> page;  // null when the port could not be bound
  std::string error;
};

// The page's content security policy over loopback: the window's, with the page's own
// WebSocket (its same origin) allowed as its one connection.
std::string loopback_content_security_policy(std::string_view window_csp);

}  // namespace sorvel::shell
