#pragma once
// The tray icon and its menu. The handlers are plain functions over the window and two
// actions, so they are tested without a tray host.

#include "app/tray_menu.hpp"
#include "shell/gtk/main_window.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sorvel::shell {

struct TrayActions {
  WindowControl* window = nullptr;   // nothing happens to the window when null
  std::function<void()> disconnect;  // queues the OBS and relay disconnects, returns at once
  std::function<void()> quit;        // ends the agent with exit code 0
  std::function<void(bool)> pause;   // pauses or resumes remote control, returns at once
  // Whether a tray host (a StatusNotifier watcher on the session bus) shows the icon: told at
  // start once the bus has answered, then at every change.
  std::function<void(bool)> host_changed;
};

// The bus name of the tray host that shows StatusNotifier items.
inline constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";

using app::kTrayMenu;
using app::TrayMenuEntry;

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };
struct TrayEvent {
  TrayEventKind kind;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// "show" shows and focuses the window, "disconnect" and "quit" run their actions, "pause"
// passes the switch's new state (`checked`) to its action; other ids are ignored.
void on_tray_menu_item(std::string_view id, const TrayActions& actions, bool checked = false);

// Writes a copy of the PNG icon at `from` with a pause sign in its lower right corner to `to`.
// False when either file cannot be read or written.
bool write_paused_icon(const std::string& from, const std::string& to);
// The same with a red sign instead: a link is down.
bool write_down_icon(const std::string& from, const std::string& to);

using app::tray_state;
using app::tray_title;
using app::TrayState;

// A left click, on release, toggles the window; every other tray event is ignored.
void on_tray_event(const TrayEvent& event, const TrayActions& actions);

// The Ayatana indicator with the menu above. Its icon is the application icon at `icon_path`
// while both links are up, the one at `down_icon_path` while one is down, and the one at
// `paused_icon_path` while remote control is paused (same folder; none: the application icon).
// It starts with both links down.
class Tray {
 public:
  Tray(TrayActions actions, const std::string& icon_path, const std::string& paused_icon_path = {},
       const std::string& down_icon_path = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs a menu item the way a click on it in the menu does (tests, no tray host needed).
  void activate_item(std::string_view id);

  // Shows whether remote control is paused (the switch and the icon) without running the
  // switch's action: the agent's state changed, from here or from the window.
  void show_paused(bool paused);
  bool pause_checked() const;
  // Shows the links' state ("status-update").
  void show_links(bool obs_connected, bool relay_connected);
  std::string icon_name() const;  // the indicator's current icon
  std::string title() const;
  bool has_host() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvel::shell
