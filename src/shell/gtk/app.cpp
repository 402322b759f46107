#include "shell/gtk/app.hpp"

#include "app/session_notice.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/power_watch.hpp"
#include "core/private_files.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/page/agent_adapter.hpp"
#include "shell/page/arguments.hpp"
#include "shell/page/assets.hpp"
#include "shell/page/logging.hpp"
#include "shell/page/window_control.hpp"
#include "shell/window_process/main_thread.hpp"
#include "shell/window_process/window_host.hpp"
#include "sorvel/identity.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvel::shell {
namespace {

// The running desktop application: its GTK application, the agent behind its AgentLink, the
// window and the tray.
struct DesktopApp {
  GtkApplication* app = nullptr;
  std::unique_ptr<AgentLink> agent;
  std::unique_ptr<WindowHost> window;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<platform::PowerWatch> power;
};

DesktopApp* g_app = nullptr;  // main thread only

[[noreturn]] void fatal(const std::string& message) {
  log_error(message);
  sorvel::log::flush();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// The tray and the window icon come from the embedded icons; the indicator needs a file.
std::string write_tray_icon() {
  auto icon = read_asset(icon_assets(), "/128x128.png");
  if (!icon) fatal("the application has no default window icon");
  auto folder = std::filesystem::path(g_get_user_runtime_dir()) / identity::kAppId;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto path = folder / "sorvel-agent.png";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << *icon;
  return path.string();
}

// The tray's icon while remote control is paused, made from the icon beside it; empty when it
// cannot be written (the tray then keeps its one icon, and the menu's switch still shows it).
std::string write_paused_tray_icon(const std::string& icon) {
  auto paused = (std::filesystem::path(icon).parent_path() / "sorvel-agent-paused.png").string();
  if (write_paused_icon(icon, paused)) return paused;
  log_error("could not write the tray's paused icon");
  return {};
}

// The tray's icon while a link is down, likewise.
std::string write_down_tray_icon(const std::string& icon) {
  auto down = (std::filesystem::path(icon).parent_path() / "sorvel-agent-down.png").string();
  if (write_down_icon(icon, down)) return down;
  log_error("could not write the tray's link-down icon");
  return {};
}

void show_main_window() {
  run_on_main_thread([] {
    if (g_app && g_app->window) g_app->window->show_and_focus();
  });
}

void on_startup(GApplication* application, gpointer) {
  // The data folder holds the settings, the page's storage and the log: the user's only.
  if (auto data = platform::data_dir()) make_private_folder(*data);
  init_logging(platform::log_dir().value_or(std::filesystem::path()));
  log_info("starting Sorvel Agent");
  // The agent lives in the tray: hiding the window must not end the application.
  g_application_hold(application);

  WindowHooks hooks;
  hooks.emit = [](const std::string& name, const JsonValue& payload) {
    run_on_main_thread([name, payload] {
      if (g_app && g_app->window) g_app->window->deliver_event(name, payload);
      // The tray shows whether both links are up. Every status reaches here, also the ones sent
      // before the tray was built: these run after the start-up that builds it.
      if (g_app && g_app->tray && name == "status-update") {
        const auto up = [&](const char* key) {
          return payload.is_object() && payload.contains(key) && payload[key] == true;
        };
        g_app->tray->show_links(up("obsConnected"), up("relayConnected"));
      }
    });
  };
  hooks.show_and_focus = show_main_window;
  hooks.resize = [](unsigned width, unsigned height) {
    if (g_app && g_app->window) g_app->window->resize(width, height);
  };
  hooks.minimize = [] {
    if (g_app && g_app->window) g_app->window->minimize();
  };
  hooks.quit = [] {
    run_on_main_thread([] {
      log_info("quit from the page");
      if (g_app) g_application_quit(G_APPLICATION(g_app->app));
    });
  };
  hooks.on_main = run_on_main_thread;
  // Loads the settings (the credential store may block; nothing is on screen yet) and starts
  // the runtime's threads with the client tasks.
  auto agent = app::setup(setup_options(hooks));
  if (!agent) fatal(agent.error());
  register_window_commands(agent.value()->commands(), hooks);
  // The tray shows the pause, whoever switched it (the tray itself or the window).
  agent.value()->events().listen("remote-control", [](const EventPayload& payload) {
    const bool paused = payload.contains("paused") && payload["paused"] == true;
    run_on_main_thread([paused] {
      if (g_app && g_app->tray) g_app->tray->show_paused(paused);
    });
  });
  // A session the agent ended by itself is told where the streamer sees it.
  agent.value()->events().listen("session-ended", [](const EventPayload& payload) {
    auto notice = app::session_ended_notice(payload);
    if (!notice) return;
    run_on_main_thread([notice = std::move(*notice)] {
      notify_desktop_notice(notice.title.c_str(), notice.body.c_str());
    });
  });
  auto power = agent.value()->power_handlers();
  g_app->agent = link_agent(std::move(agent).value());
  // Sleep, wake and the network on this thread's GTK main loop.
  g_app->power = platform::watch_power(std::move(power), {.own_thread = false});

  // The window is shown at start, in a process of its own: the web engine lives only while the
  // window does.
  g_app->window = std::make_unique<WindowHost>(*g_app->agent, window_program_beside_self());
  g_app->window->show_and_focus();
  TrayActions actions;
  actions.window = g_app->window.get();
  actions.disconnect = [] {
    if (g_app && g_app->agent) g_app->agent->disconnect_all();
  };
  actions.quit = [] {
    log_info("quit from the tray");
    g_application_quit(G_APPLICATION(g_app->app));
  };
  actions.pause = [](bool paused) {
    if (g_app && g_app->agent) g_app->agent->set_remote_paused(paused);
  };
  actions.host_changed = [](bool present) {
    if (g_app && g_app->window) g_app->window->set_tray_host(present);
  };
  const std::string icon = write_tray_icon();
  g_app->tray = std::make_unique<Tray>(std::move(actions), icon, write_paused_tray_icon(icon),
                                       write_down_tray_icon(icon));
}

void on_activate(GApplication*, gpointer) {
  if (g_app->window) g_app->window->show_and_focus();
}

void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer) {
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    g_autofree char* uri = g_file_get_uri(files[i]);
    if (uri) urls.emplace_back(uri);
  }
  log_info("sorvel link opened");
  if (g_app->agent) g_app->agent->open_links(urls);
}

gboolean on_quit_signal(gpointer) {
  log_info("quit on signal");
  g_application_quit(G_APPLICATION(g_app->app));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(int argc, char** argv) {
  // Answered before GTK starts: no display, session bus or running agent is needed for it.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("sorvel-agent %s\n", std::string(identity::kVersion).c_str());
    return 0;
  }
  // First of all: a sign-in link's tokens must not stay readable in /proc/<pid>/cmdline.
  std::vector<std::string> args = take_arguments(argc, argv);
  std::vector<char*> arg_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  // Neither the tray nor the window draws with OpenGL (the page is drawn without a GPU); without
  // this GDK opens the GL driver at start (with llvmpipe 30 MiB that stay mapped for the whole
  // run). The window process inherits it. A value the user set is kept.
  g_setenv("GDK_GL", "disable", FALSE);

  DesktopApp desktop;
  g_app = &desktop;
  desktop.app =
      gtk_application_new(std::string(identity::kAppId).c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(desktop.app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(desktop.app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(desktop.app, "open", G_CALLBACK(on_open), nullptr);
  g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);

  int status = g_application_run(G_APPLICATION(desktop.app), static_cast<int>(args.size()),
                                 arg_pointers.data());
  // The core's threads end with the process; the window and tray go first, on this thread.
  desktop.power.reset();
  desktop.tray.reset();
  desktop.window.reset();
  g_object_unref(desktop.app);
  g_app = nullptr;
  sorvel::log::flush();
  std::fflush(stdout);
  // Skip static destructors and the core's thread joins: nothing is saved on the way out.
  std::_Exit(status);
}

}  // namespace sorvel::shell
