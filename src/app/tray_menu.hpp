#pragma once
// The tray's menu and the state it shows, shared by the Linux indicator and the Windows
// notification icon.

#include <string>
#include <string_view>

namespace sorvel::app {

// The menu's items, in order; an empty id is the separator. A switch shows a check mark.
struct TrayMenuEntry {
  std::string_view id;
  std::string_view text;
  bool is_switch = false;
};
inline constexpr TrayMenuEntry kTrayMenu[] = {{"show", "Open Settings"},
                                              {"disconnect", "Disconnect"},
                                              {"pause", "Pause remote control", true},
                                              {"", ""},
                                              {"quit", "Quit"}};

// What the tray shows: both links up, something down, or remote control paused (over either).
enum class TrayState { linked, down, paused };
inline TrayState tray_state(bool obs_connected, bool relay_connected, bool paused) {
  if (paused) return TrayState::paused;
  return obs_connected && relay_connected ? TrayState::linked : TrayState::down;
}

// The indicator's title, the icon's description and the Windows tooltip: the state in words,
// naming what is down.
inline std::string tray_title(bool obs_connected, bool relay_connected, bool paused) {
  if (paused) return "Sorvel Agent: remote control paused";
  if (obs_connected && relay_connected) return "Sorvel Agent: linked to OBS and the service";
  if (obs_connected) return "Sorvel Agent: not connected to the service";
  if (relay_connected) return "Sorvel Agent: OBS is not connected";
  return "Sorvel Agent: OBS and the service are not connected";
}

}  // namespace sorvel::app
