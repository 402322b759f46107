#pragma once
// The engine-neutral half of the settings page's bridge: what the page and the agent say to
// each other, whatever shows the page (the GTK window's web view, a browser over loopback).
// The core routes page messages (agent commands, shell operations checked against the
// permission table), keeps each page's listeners and replays the latest state events to a page
// that starts listening late. An engine is one PageTransport; the operations that depend on the
// operating system but not on the engine are ShellFacilities.
//
// Threading: a WindowCore and its pages are used on one thread, the core's thread (the GTK main
// thread, or the loopback server's thread). `post` moves work there; answers and events that
// come from other threads go through it.

#include "core/result.hpp"
#include "shell/page/agent_link.hpp"
#include "shell/page/bridge.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::shell {

// Events that are states rather than news (the relay often connects, and the OBS link often
// fails or waits, before the page has loaded; the session may have ended while no page was
// open; the GTK window builds a new page each time it opens; whether a tray host shows the
// icon is known before any page): a page that starts listening to one is given the latest one
// seen, if any, before its listen is answered. A wait's "retryInSeconds" is given as what is
// left of it.
inline constexpr std::string_view kReplayedEvents[] = {
    "status-update",   "obs-link",      "relay-link", "version-available",
    "session-renewal", "session-ended", "tray-host",
};

// The latest of each replayed event, as it stands now.
class StateCache {
 public:
  // Keeps `payload` when `name` is a replayed event.
  void keep(const std::string& name, const JsonValue& payload);
  // The latest `name`, its "retryInSeconds" reduced by the time since it was kept.
  std::optional<JsonValue> latest(const std::string& name) const;
  // Every kept state, aged the same way, in the order of kReplayedEvents.
  std::vector<std::pair<std::string, JsonValue>> all() const;

 private:
  struct State {
    JsonValue payload;
    std::chrono::steady_clock::time_point seen;
  };
  std::map<std::string, State> states_;
};

// One page as its engine shows it.
class PageTransport {
 public:
  virtual ~PageTransport() = default;
  // Hands one event to the page; on the core's thread, only for events the page listens to.
  virtual void deliver_event(const std::string& name, const JsonValue& payload) = 0;
  // The window operations `start_dragging` and `toggle_maximize` (already allowed by the
  // permission table). A transport with no window of its own answers null and does nothing.
  virtual void run_window_operation(const std::string& op, AnswerCallback done) {
    (void)op;
    done(Answer::success());
  }
};

// The shell's operations that the operating system provides, the same for every engine.
class ShellFacilities {
 public:
  virtual ~ShellFacilities() = default;
  // The page's scoped HTTP client (docs/bridge.md); `done` runs exactly once, on any thread.
  virtual void http(const nlohmann::json& args, AnswerCallback done) = 0;
  virtual std::string platform() const = 0;
  // Opens a link already checked against the open scope.
  virtual Result<void> open_link(const std::string& url) = 0;
  // Start at login.
  virtual Result<void> autostart_enable() = 0;
  virtual Result<void> autostart_disable() = 0;
  virtual bool autostart_is_enabled() = 0;
};

class WindowCore {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // `label` names the window in the permission table. `post` runs work on the core's thread.
  WindowCore(AgentLink& agent, ShellFacilities& facilities, Post post, std::string label = "main");
  WindowCore(const WindowCore&) = delete;
  WindowCore& operator=(const WindowCore&) = delete;

  // A page comes and goes with its transport; a page that (re)loads starts with no listeners.
  void attach(PageTransport& page);
  void detach(PageTransport& page);
  void forget_listeners(PageTransport& page);

  // Runs one message from `page`; `done` runs later on the core's thread (never before this
  // returns), exactly once.
  void handle_message(PageTransport& page, const std::string& json_text, AnswerCallback done);

  // An agent event: kept when it is a state, then delivered to every page that listens to it.
  void publish(const std::string& name, const JsonValue& payload);

  // `publish` from any thread.
  void post_event(std::string name, JsonValue payload);

 private:
  void run_shell_operation(PageTransport& page, const std::string& op, const nlohmann::json& args,
                           AnswerCallback done);

  AgentLink* agent_;
  ShellFacilities* facilities_;
  Post post_;
  std::string label_;
  std::map<PageTransport*, std::set<std::string>> listened_;
  StateCache last_state_;
};

}  // namespace sorvel::shell
