#pragma once
// The window `main`: the GTK/WebKitGTK transport of the window core (window_core.hpp). The web
// view with the embedded page, the script message handler, event delivery into the page, and
// the window operations. Main thread only.

#include "shell/agent_link.hpp"
#include "shell/assets.hpp"
#include "shell/autostart.hpp"
#include "shell/http_facility.hpp"

#include <memory>
#include <string>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace sorvel::shell {

inline constexpr const char* kAppScheme = "sorvel-app";
inline constexpr const char* kPageUrl = "sorvel-app://localhost/index.html";
inline constexpr int kWindowWidth = 504;
inline constexpr int kWindowHeight = 816;
// Said once a run, at the first close: closing only hides the window.
inline constexpr const char* kStillRunningSummary = "Sorvel Agent is still running";
inline constexpr const char* kStillRunningBody =
    "It keeps OBS linked from the tray. Open it again from the tray icon, or choose Quit there to "
    "stop it.";

// The window operations the tray and the window commands use. Failures of show, hide and focus
// are ignored, as the window system gives no answer for them.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void show_and_focus() = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
};

class MainWindow : public WindowControl {
 public:
  // Without an application (tests) the window is a plain top-level window.
  MainWindow(GtkApplication* app, const AssetTable& assets, AgentLink& agent);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  static constexpr const char* kLabel = "main";

  GtkWindow* gtk_window() const;
  void show_and_focus() override;
  void hide() override;
  bool is_visible() const override;
  // Window commands: an error text, empty on success.
  std::string resize(unsigned width, unsigned height);
  std::string minimize();

  // An agent event: kept when it is a replayed state, delivered when the page listens to it.
  void deliver_event(const std::string& name, const JsonValue& payload);

  // Runs one page message; `done` runs on the main thread.
  void handle_message(const std::string& json_text, AnswerCallback done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvel::shell
