#pragma once
// What the tray and the window commands do to the window `main`, whichever process shows it.
// No GTK in here.

namespace sorvel::shell {

inline constexpr int kWindowWidth = 504;
inline constexpr int kWindowHeight = 816;
// Said once a run, at the first close: closing only hides the window (as a desktop
// notification; no notification server: only logged).
void notify_still_running();
inline constexpr const char* kStillRunningSummary = "Sorvel Agent is still running";
inline constexpr const char* kStillRunningBody =
    "It keeps OBS linked from the tray. Open it again from the tray icon, or choose Quit there to "
    "stop it.";

// A desktop notification (none there: only logged).
void notify_desktop_notice(const char* summary, const char* body);

// The window operations the tray and the window commands use. Failures of show, hide and focus
// are ignored, as the window system gives no answer for them.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void show_and_focus() = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
};

}  // namespace sorvel::shell
