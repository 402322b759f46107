#pragma once
// The tray icon and its menu. The handlers are plain functions over the window and two
// actions, so they are tested without a tray host.

#include "shell/main_window.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace sorvel::shell {

struct TrayActions {
  WindowControl* window = nullptr;   // nothing happens to the window when null
  std::function<void()> disconnect;  // queues the OBS and relay disconnects, returns at once
  std::function<void()> quit;        // ends the agent with exit code 0
};

// The menu's items, in order; an empty id is the separator.
struct TrayMenuEntry {
  std::string_view id;
  std::string_view text;
};
inline constexpr TrayMenuEntry kTrayMenu[] = {
    {"show", "Open Settings"}, {"disconnect", "Disconnect"}, {"", ""}, {"quit", "Quit"}};

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
struct TrayEvent {
  TrayEventKind kind;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// "show" shows and focuses the window, "disconnect" and "quit" run their actions; other ids
// are ignored.
void on_tray_menu_item(std::string_view id, const TrayActions& actions);

// A left click, on release, toggles the window; every other tray event is ignored.
void on_tray_event(const TrayEvent& event, const TrayActions& actions);

// The Ayatana indicator with the menu above. Its icon is the application icon at `icon_path`.
class Tray {
 public:
  Tray(TrayActions actions, const std::string& icon_path);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs a menu item the way a click on it in the menu does (tests, no tray host needed).
  void activate_item(std::string_view id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvel::shell
