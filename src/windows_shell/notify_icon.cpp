/*
 * Runs the agent's notification-area icon through one hidden window. `create` builds the window,
 * menu and image, then `add` hands the icon to the shell, which reports clicks back to that window
 * as `kIconMessage`. `procedure` finds the object behind the window and `handle` turns messages
 * into the `actions_` callbacks, with menu picks going through `choose`. The tooltip text is kept
 * in the object, so that `add` can restore it when the taskbar starts again.
 */
#include "windows_shell/notify_icon.hpp"

#include "app/tray_menu.hpp"
#include "core/platform/windows/power.hpp"
#include "core/platform/windows/win_text.hpp"

#include <shellapi.h>
#include <windowsx.h>

namespace sorvel::winshell {

namespace win = platform::win;

namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr UINT kFirstCommand = 100;  // kTrayMenu[i] is command kFirstCommand + i
constexpr wchar_t kWindowClass[] = L"SorvelAgentNotifyIcon";

// The number is the entry's index plus `kFirstCommand`, so index 2 gives 102. An unknown id gives
// 0, which no entry can have.
UINT command_of(std::string_view id) {
  for (UINT i = 0; i < std::size(app::kTrayMenu); ++i) {
    if (app::kTrayMenu[i].id == id) return kFirstCommand + i;
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<NotifyIcon>> NotifyIcon::create(NotifyIconActions actions) {
  std::unique_ptr<NotifyIcon> icon(new NotifyIcon(std::move(actions)));
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = procedure;
  type.hInstance = instance;
  type.lpszClassName = kWindowClass;
  RegisterClassExW(&type);  // fails harmlessly when already registered
  // A hidden top-level window, not a message-only one: only those hear "TaskbarCreated".
  icon->window_ = CreateWindowExW(0, kWindowClass, L"Sorvel Agent", WS_OVERLAPPED, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, icon.get());
  // Returning here destroys the half-built object; its destructor skips the handles that are still
  // null.
  if (!icon->window_) return Error{win::last_error("CreateWindowEx")};
  icon->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");

  icon->menu_ = CreatePopupMenu();
  // Separators use up an index too, so a command number maps straight back to its place in
  // `kTrayMenu`.
  for (UINT i = 0; i < std::size(app::kTrayMenu); ++i) {
    const auto& entry = app::kTrayMenu[i];
    if (entry.id.empty()) {
      AppendMenuW(icon->menu_, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(icon->menu_, MF_STRING, kFirstCommand + i, win::to_wide(entry.text).c_str());
    }
  }
  SetMenuDefaultItem(icon->menu_, command_of("show"), FALSE);

  const int side = GetSystemMetrics(SM_CXSMICON);
  icon->icon_ = static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
  // Needs the window and image made above. A refusal by the shell does not fail `create`; it only
  // leaves `shown_` false.
  icon->add();
  return icon;
}

// The shell knows the icon by window and id, so it is removed while the window still exists.
NotifyIcon::~NotifyIcon() {
  if (window_) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &data);
    DestroyWindow(window_);
  }
  if (menu_) DestroyMenu(menu_);
  if (icon_) DestroyIcon(icon_);
}

void NotifyIcon::add() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = icon_;
  // One character short of the array: the zeroed last element stays as the terminator.
  wcsncpy(data.szTip, tooltip_.c_str(), std::size(data.szTip) - 1);
  shown_ = Shell_NotifyIconW(NIM_ADD, &data);
  // Version 4 decides how `handle` must unpack the callback: event in the low word of `l`,
  // position in `w`. It has to be set again after each add.
  data.uVersion = NOTIFYICON_VERSION_4;
  if (shown_) Shell_NotifyIconW(NIM_SETVERSION, &data);
}

// The text is stored even while no icon is shown, and the next `add` uses it.
void NotifyIcon::set_tooltip(std::string_view text) {
  tooltip_ = win::to_wide(text);
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  wcsncpy(data.szTip, tooltip_.c_str(), std::size(data.szTip) - 1);
  if (shown_) Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool NotifyIcon::show_balloon(std::string_view title, std::string_view text) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_WARNING;
  const std::wstring wide_title = win::to_wide(title), wide_text = win::to_wide(text);
  wcsncpy(data.szInfoTitle, wide_title.c_str(), std::size(data.szInfoTitle) - 1);
  wcsncpy(data.szInfo, wide_text.c_str(), std::size(data.szInfo) - 1);
  return shown_ && Shell_NotifyIconW(NIM_MODIFY, &data);
}

// `choose` reads `paused_` to ask for the opposite state, so the field and the check mark change
// together.
void NotifyIcon::set_paused(bool paused) {
  paused_ = paused;
  CheckMenuItem(menu_, command_of("pause"), MF_BYCOMMAND | (paused ? MF_CHECKED : MF_UNCHECKED));
}

// Takes 0, a menu closed without a pick, and other numbers out of range without doing anything.
// 102 selects `kTrayMenu[2]`; a separator's empty id matches no branch.
void NotifyIcon::choose(UINT command) {
  if (command < kFirstCommand || command >= kFirstCommand + std::size(app::kTrayMenu)) return;
  const auto id = app::kTrayMenu[command - kFirstCommand].id;
  if (id == "show") {
    if (actions_.open_settings) actions_.open_settings();
  } else if (id == "disconnect") {
    if (actions_.disconnect) actions_.disconnect();
  } else if (id == "pause") {
    // The switch shows the agent's state: it changes when the agent says so.
    if (actions_.pause) actions_.pause(!paused_);
  } else if (id == "quit") {
    if (actions_.quit) actions_.quit();
  }
}

void NotifyIcon::show_menu(POINT at) {
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(window_);
  // TPM_RETURNCMD makes the pick the return value instead of a WM_COMMAND message, so `choose` is
  // called directly below.
  UINT command = TrackPopupMenuEx(menu_, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y,
                                  window_, nullptr);
  // A menu shown from a notification icon needs this empty message afterwards, or the next one may
  // close at once.
  PostMessageW(window_, WM_NULL, 0, 0);
  choose(command);
}

// WM_NCCREATE carries the pointer given to CreateWindowExW, stored here for later messages. Until
// that call returns, `window_` is still null, so messages during creation get the default handling
// and never reach a half-built object.
LRESULT CALLBACK NotifyIcon::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<NotifyIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && self->window_ == window) return self->handle(message, w, l);
  return DefWindowProcW(window, message, w, l);
}

LRESULT NotifyIcon::handle(UINT message, WPARAM w, LPARAM l) {
  // The number is assigned at run time, so it cannot be a case label. Without the zero check, a
  // failed registration would match the WM_NULL (0) that `show_menu` posts.
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    add();  // the notification area started (again): the icon must be added anew
    return 0;
  }
  if (message == kIconMessage) {
    switch (LOWORD(l)) {
      case NIN_SELECT:
      case NIN_KEYSELECT:
        if (actions_.open_settings) actions_.open_settings();
        break;
      case WM_CONTEXTMENU:
        // The macros keep the sign: a monitor left of or above the primary one has negative
        // coordinates.
        show_menu(POINT{GET_X_LPARAM(w), GET_Y_LPARAM(w)});
        break;
    }
    return 0;
  }
  // Not passed on, because the default handling would destroy the window; that is left to the
  // destructor.
  if (message == WM_CLOSE) {  // taskkill, or the session ending
    if (actions_.quit) actions_.quit();
    return 0;
  }
  if (message == WM_COMMAND) {
    choose(LOWORD(w));
    return 0;
  }
  if (message == WM_POWERBROADCAST && platform::win::take_power_event(power_, w)) {
    return TRUE;
  }
  return DefWindowProcW(window_, message, w, l);
}

}  // namespace sorvel::winshell
