#pragma once
// The loopback transport of the window core: the settings page served on 127.0.0.1 to the
// user's own browser, with the bridge over one WebSocket per page (docs/bridge.md).
//
// Access: open_url() makes a URL with a fresh single-use key (256 bits) in its fragment, which
// the browser never sends. The page's files are no secret: any request with a loopback Host
// header from a loopback peer gets them. The bridge is the door: an upgrade whose Origin is its
// Host, whose first message presents the key (traded for a session the page keeps in its
// sessionStorage) or that session. Nothing but the embedded page and /bridge is served.
//
// Threading: everything runs on the io_context given to start(), which one thread runs; that
// thread is the window core's.

#include "shell/loopback/loopback_rules.hpp"
#include "shell/page/assets.hpp"
#include "shell/page/window_core.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sorvel::shell {

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: chosen at start
  // A page that sends nothing for this long is gone (it is told to send a keep-alive three
  // times within it).
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // An event or answer the browser does not take within this drops the page's socket.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  std::size_t max_message = 1024 * 1024;           // from the page
  std::size_t max_queued_bytes = 8 * 1024 * 1024;  // to the page
  // Keys, sessions and their lifetimes (shell/loopback_rules.hpp).
  PageAccess::Limits access;
  // A connection that has not presented a key or a session within this of being accepted is
  // closed, however busy (the files' connections too: they never present one).
  std::chrono::steady_clock::duration unproven_timeout = std::chrono::seconds(5);
  // Connections open at once (pages, and the browser's requests for the files), so another
  // local program cannot take the agent's descriptors. When those that have not presented a key
  // or a session hold all theirs, a new one ends the one silent longest: each lives at most
  // unproven_timeout, so holding places only delays a page a moment.
  std::size_t max_connections = 32;
  // Of max_connections, the places only sockets that presented a key or a session may hold.
  std::size_t reserved_connections = 8;
};

// The path of the page's WebSocket.
inline constexpr const char* kBridgePath = "/bridge";

class LoopbackPage {
 public:
  struct Started;
  // Listens on 127.0.0.1 and serves `assets` with `csp`; pages talk to `agent` through a
  // window core of their own. Everything the arguments name must outlive the page.
  static Started start(boost::asio::io_context& ioc, AgentLink& agent, ShellFacilities& facilities,
                       const AssetTable& assets, std::string csp, LoopbackOptions options = {});

  virtual ~LoopbackPage() = default;
  virtual std::uint16_t port() const = 0;
  // "Open settings": http://127.0.0.1:<port>/#key=<fresh key>. Any thread.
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
