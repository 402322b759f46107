#pragma once
// Starts the agent core for the shell: core setup with the shell's event sink and window hooks.

#include "shell/agent_link.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace sorvel::shell {

struct ShellHooks {
  // Delivers an agent event to the page; callable from any thread.
  std::function<void(const std::string& name, const JsonValue& payload)> emit;
  // Shows and focuses the window `main`; callable from any thread.
  std::function<void()> show_and_focus;
};

// Runs the core's setup (settings, channels, client tasks on the runtime's own threads).
// Throws std::runtime_error with the fatal message when start-up fails.
std::unique_ptr<AgentLink> start_agent(ShellHooks hooks);

// The per-user log folder.
std::filesystem::path log_folder();

}  // namespace sorvel::shell
