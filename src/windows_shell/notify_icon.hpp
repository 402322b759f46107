#pragma once
// The agent's icon in the notification area: the tray menu, the settings on a left click, and a
// tooltip that says how the links stand. Lives on the thread that made it, which must pump
// window messages.

#include "core/power_watch.hpp"
#include "core/result.hpp"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sorvel::winshell {

struct NotifyIconActions {
  std::function<void()> open_settings;  // the "show" item and a left click
  std::function<void()> disconnect;
  std::function<void(bool)> pause;
  std::function<void()> quit;
};

class NotifyIcon {
 public:
  // Fails where no window can be made (no desktop); the agent then runs without its icon.
  static Result<std::unique_ptr<NotifyIcon>> create(NotifyIconActions actions);
  ~NotifyIcon();
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;

  // At most 127 characters are shown; longer texts are cut.
  void set_tooltip(std::string_view text);
  void set_paused(bool paused);
  // A balloon (a toast on Windows 10 and later) beside the icon; false when the notification
  // area did not take it.
  bool show_balloon(std::string_view title, std::string_view text);
  // What the window's WM_POWERBROADCAST calls: a suspend waits a moment for the links to close.
  void set_power(platform::PowerHandlers power) { power_ = std::move(power); }

  // What the menu holds and does, for tests: the item's text as shown, and its action run as a
  // click would.
  HWND window() const { return window_; }
  HMENU menu() const { return menu_; }
  void choose(UINT command);

  // Whether the notification area took the icon (it may come later, once it runs).
  bool shown() const { return shown_; }

 private:
  explicit NotifyIcon(NotifyIconActions actions) : actions_(std::move(actions)) {}
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l);
  LRESULT handle(UINT message, WPARAM w, LPARAM l);
  void add();
  void show_menu(POINT at);

  NotifyIconActions actions_;
  platform::PowerHandlers power_;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  std::wstring tooltip_ = L"Sorvel Agent";
  bool paused_ = false;
  bool shown_ = false;
};

}  // namespace sorvel::winshell
