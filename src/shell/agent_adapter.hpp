#pragma once
// Adapts the agent (app::Agent) to the desktop shell: setup with the window's event sink and
// hooks, the two window commands added to the agent's one command table, and the AgentLink that
// the window core drives.

#include "app/agent.hpp"
#include "shell/agent_link.hpp"

#include <functional>
#include <memory>
#include <string>

namespace sorvel::shell {

struct WindowHooks {
  // Delivers an agent event to the page; called on the emitting thread.
  std::function<void(const std::string& name, const JsonValue& payload)> emit;
  // Shows and focuses the window `main`; callable from any thread.
  std::function<void()> show_and_focus;
  // Window commands, run on the main thread: an error text, empty on success (or no window).
  std::function<std::string(unsigned width, unsigned height)> resize;
  std::function<std::string()> minimize;
};

// Adds `resize_window` and `minimize_window` to the command table: the core's argument
// checks, then the window operation on the main thread, answered from the runtime.
void register_window_commands(app::CommandTable& table, const WindowHooks& hooks);

// The bridge's view of a set-up agent.
std::unique_ptr<AgentLink> link_agent(std::unique_ptr<app::Agent> agent);

// Options for `setup` wired to the shell's hooks (data folder and credential store default to
// the user's).
app::SetupOptions setup_options(const WindowHooks& hooks);

}  // namespace sorvel::shell
