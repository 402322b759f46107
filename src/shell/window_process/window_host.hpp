#pragma once
// The window `main` as the agent's process sees it: a window process of its own
// (`sorvel-agent-window`, with the web view and its WebKit processes) that runs while the window
// is shown and ends when it is closed, so that an agent in the tray holds no web engine. The two
// speak JSON lines over a socket pair (the child's fd 3): the page's agent commands and their
// answers, the agent's events, the window operations. The states the page shows (kReplayedEvents)
// are kept here and handed to each new window process first, so a page built again shows them.
// Main thread only.

#include "shell/page/agent_link.hpp"
#include "shell/page/window_control.hpp"
#include "shell/page/window_core.hpp"

#include <memory>
#include <string>

namespace sorvel::shell {

inline constexpr const char* kWindowProgram = "sorvel-agent-window";

class WindowHost : public WindowControl {
 public:
  // `program`: the window process's executable.
  WindowHost(AgentLink& agent, std::string program);
  ~WindowHost() override;
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Starts the window process when none runs, else brings its window to the front.
  void show_and_focus() override;
  // Ends the window process.
  void hide() override;
  bool is_visible() const override;
  // An agent event: kept when it is a state, passed on while a window runs.
  void deliver_event(const std::string& name, const JsonValue& payload);
  // Window commands; the window process performs them (nothing to do while none runs).
  void resize(unsigned width, unsigned height);
  void minimize();
  // Whether the tray icon is shown. Without it, closing the window minimises it instead: an
  // agent with no window and no icon would run with nothing to show for it.
  void set_tray_host(bool present);
  // The running window process's id, 0 while none runs.
  int process_id() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The window program beside the running executable.
std::string window_program_beside_self();

}  // namespace sorvel::shell
