#pragma once
// The window `main`: the GTK/WebKitGTK transport of the window core (window_core.hpp). The web
// view with the embedded page, the script message handler, event delivery into the page, and
// the window operations. Main thread only.

#include "shell/gtk/autostart.hpp"
#include "shell/gtk/http_facility.hpp"
#include "shell/page/agent_link.hpp"
#include "shell/page/assets.hpp"
#include "shell/page/window_control.hpp"

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace sorvel::shell {

inline constexpr const char* kAppScheme = "sorvel-app";
inline constexpr const char* kPageUrl = "sorvel-app://localhost/index.html";
// The page's own background (`--page` in ui/src/styles.css): the window and the view show it
// before the page has painted, so that opening the window shows no white frame.
inline constexpr const char* kPageBackground = "#0d0d1a";
class MainWindow : public WindowControl {
 public:
  // Without an application (tests, the window process) the window is a plain top-level window.
  // A close request runs `on_close` when given (the window process ends); otherwise it hides
  // the window and releases the page until the window is shown again.
  MainWindow(GtkApplication* app, const AssetTable& assets, AgentLink& agent,
             std::function<void()> on_close = {});
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  static constexpr const char* kLabel = "main";

  GtkWindow* gtk_window() const;
  void show_and_focus() override;
  void hide() override;
  bool is_visible() const override;
  // Whether the web view (and so the page and its processes) exists: while the window is shown.
  bool has_page() const;
  // Window commands; the window system gives no answer to them.
  void resize(unsigned width, unsigned height);
  void minimize();

  // An agent event: kept when it is a replayed state, delivered when the page listens to it.
  void deliver_event(const std::string& name, const JsonValue& payload);

  // Runs one page message; `done` runs on the main thread.
  void handle_message(const std::string& json_text, AnswerCallback done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvel::shell
