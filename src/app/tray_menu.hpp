#pragma once
// The tray menu's items, in order, shared by the Linux indicator and the Windows notification
// icon; an empty id is the separator. A switch shows a check mark.

#include <string_view>

namespace sorvel::app {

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

}  // namespace sorvel::app
