#pragma once
// Start at login through an XDG autostart entry: a desktop file in the user's autostart folder
// that runs the agent with no arguments, exactly as a manual start does.

#include "core/result.hpp"

#include <filesystem>

namespace sorvel::shell {

struct Autostart {
  std::filesystem::path entry;       // e.g. ~/.config/autostart/com.sorvel.agent.desktop
  std::filesystem::path executable;  // the agent to start

  // The entry for the current user ($XDG_CONFIG_HOME) and the running executable.
  static Autostart for_current_user();

  Result<void> enable() const;
  Result<void> disable() const;
  bool is_enabled() const;
};

}  // namespace sorvel::shell
