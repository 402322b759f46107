// sorvel-agent.exe: the agent in the notification area, one per user. A later start (the
// sorvel: scheme, the Start menu) hands its links to the running agent and exits 0. The
// settings page is served on 127.0.0.1 and opens in the user's default browser, each time at a
// fresh single-use URL (shell/loopback/loopback_page.hpp).
//
//   sorvel-agent.exe [sorvel:…]…
//   sorvel-agent.exe --remove-credentials   the uninstaller's: the stored secrets go (exit 0 when
//                                           all went or none were there)
//   sorvel-agent.exe --version              prints "sorvel-agent <version>"

// Asio (through the agent's and the page's headers) before <windows.h>.
#include "app/agent.hpp"
#include "app/session_notice.hpp"
#include "app/tray_menu.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/platform/windows/win_text.hpp"
#include "core/power_watch.hpp"
#include "core/settings.hpp"
#include "core/settings_store.hpp"
#include "net/http_client.hpp"
#include "relay_client/relay_messages.hpp"
#include "session/rest.hpp"
#include "shell/loopback/browser_page_host.hpp"
#include "sorvel/identity.hpp"
#include "windows_shell/notify_icon.hpp"
#include "windows_shell/page_facilities.hpp"
#include "windows_shell/registration.hpp"
#include "windows_shell/single_instance.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <objbase.h>
#include <shellapi.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace win = sorvel::platform::win;
using sorvel::winshell::NotifyIcon;

constexpr char kLogFileName[] = "sorvel-agent.log";

// Work for the main thread from the agent's and the pipe's threads.
class MainQueue {
 public:
  MainQueue() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    SetEvent(wake_);
  }
  void run_posted() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex_);
      now.swap(work_);
    }
    for (auto& work : now) work();
  }
  HANDLE wake() const { return wake_; }

 private:
  HANDLE wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
};

MainQueue* g_main = nullptr;  // lives until the process ends
// Lives until the process ends; null when the page could not be served.
sorvel::shell::BrowserPageHost* g_settings = nullptr;
sorvel::app::Agent* g_agent = nullptr;  // main thread only, once set up
std::unique_ptr<NotifyIcon> g_icon;     // main thread only; none without a desktop
bool g_quit = false;                    // main thread only
// What the icon's tooltip says (main thread only).
struct Shown {
  bool obs = false, relay = false, paused = false;
} g_shown;

void show_state() {
  if (!g_icon) return;
  g_icon->set_paused(g_shown.paused);
  g_icon->set_tooltip(sorvel::app::tray_title(g_shown.obs, g_shown.relay, g_shown.paused));
}

[[noreturn]] void exit_now(int code) {
  g_icon.reset();  // no icon left behind in the notification area
  sorvel::log::flush();
  std::_Exit(code);  // no saving, no disconnecting: connections close with the process
}

std::vector<std::string> arguments() {
  int count = 0;
  LPWSTR* raw = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; raw && i < count; ++i) out.push_back(win::to_utf8(raw[i]));
  if (raw) LocalFree(raw);
  return out;
}

// A GUI program has no console of its own: the line goes to the output it was given (a pipe, a
// file), else to the console of the command prompt that started it.
int print_version() {
  const std::string line = "sorvel-agent " + std::string(sorvel::identity::kVersion) + "\r\n";
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS))
    out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                      nullptr);
  DWORD written = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE ||
      !WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
    return 1;
  return 0;
}

// A browser tab with the page, at a fresh single-use URL (never logged: its key lets one in).
void open_page() {
  if (!g_settings) return;  // it could not be served; said at start
  if (auto opened = sorvel::winshell::open_in_browser(g_settings->page().open_url()); !opened) {
    sorvel::log::error("[Shell] the settings page could not be opened: " + opened.error());
  }
}

// The user asks: the menu, a click on the icon, a later start with no link.
void open_settings() {
  sorvel::log::info("[Shell] open settings");
  open_page();
}

// The agent asks for its window (a sign-in link to consent to, one taken): an open page shows
// it by itself, so a tab opens only when there is none (not one more with each link).
void show_settings() {
  if (!g_settings || g_settings->page().open_pages() > 0) return;
  sorvel::log::info("[Shell] no settings page is open: opening one");
  open_page();
}

// Started before the agent, so that the page's core sees the first status events. Without it
// the agent runs on in the notification area.
void serve_settings_page() {
  auto started = sorvel::shell::BrowserPageHost::start(
      {}, [](boost::asio::any_io_executor executor, const sorvel::shell::AgentLink& agent) {
        return std::make_unique<sorvel::winshell::PageFacilities>(
            std::move(executor), agent, sorvel::winshell::RunAtLogin::for_current_user());
      });
  if (!started) {
    sorvel::log::error("[Shell] the settings page cannot be served: " + started.error());
    return;
  }
  g_settings = std::move(started).value().release();
}

boost::asio::awaitable<void> sign_out_at(std::string url, std::string access_token) {
  sorvel::net::HttpClient client(co_await boost::asio::this_coro::executor);
  std::vector<sorvel::net::HttpClient::Header> headers;
  headers.push_back({"Authorization", "Bearer " + access_token});
  auto answer = co_await client.post(std::move(url), std::move(headers), std::nullopt);
  if (!answer) {
    sorvel::log::error("[Shell] the session could not be signed out at the service: " +
                       answer.error());
  } else {
    sorvel::log::info("[Shell] signed out at the service (" +
                      std::to_string(answer.value().status) + ")");
  }
}

// Before the uninstaller takes the sign-in away: the session is signed out at the service, as
// "Sign out" does, when the service answers within the HTTP client's bound.
void sign_out_at_service(sorvel::CredentialStore& store) {
  const auto data = sorvel::platform::data_dir();
  if (!data) return;
  const auto loaded = sorvel::load_settings(*data / "settings.json", store);
  if (loaded.settings.accessToken.empty()) return;
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc,
                        sign_out_at(sorvel::session::rest_url(loaded.settings.sorvelBackendUrl,
                                                              sorvel::session::kLogoutPath),
                                    loaded.settings.accessToken),
                        boost::asio::detached);
  ioc.run();
}

int remove_credentials() {
  auto store = sorvel::platform::system_credential_store();
  sign_out_at_service(*store);
  int code = 0;
  for (auto key : sorvel::kSecretKeys) {
    if (auto error = store->remove(key)) {
      sorvel::log::error("[Shell] " + std::string(key) + " could not be removed: " + *error);
      code = 1;
    }
  }
  return code;
}

// A later start's links, or with none its wish to see the settings (main thread).
void take_hand_over(const std::vector<std::string>& urls) {
  sorvel::log::info("[Shell] a later start passed " + std::to_string(urls.size()) + " link(s)");
  if (urls.empty()) {
    open_settings();
  } else {
    g_agent->open_links(urls);
  }
}

void on_event(std::string_view name, const sorvel::EventPayload& payload) {
  if (g_settings)
    g_settings->page().post_event(std::string(name), sorvel::shell::JsonValue(payload));
  const auto on = [&](const char* key) {
    return payload.is_object() && payload.contains(key) && payload[key] == true;
  };
  if (name == "remote-control") {
    g_main->post([paused = on("paused")] {
      g_shown.paused = paused;
      show_state();
    });
  } else if (name == "status-update") {
    g_main->post([obs = on("obsConnected"), relay = on("relayConnected")] {
      g_shown.obs = obs;
      g_shown.relay = relay;
      show_state();
    });
  } else if (auto notice = name == "session-ended" ? sorvel::app::session_ended_notice(payload)
                                                   : std::nullopt) {
    // The agent ended the session by itself: said where the streamer sees it.
    g_main->post([notice = std::move(*notice)] {
      if (g_icon) g_icon->show_balloon(notice.title, notice.body);
    });
  }
}

}  // namespace

int main() {
  if (const auto args = arguments(); args.size() == 1 && args[0] == "--version")
    return print_version();
  // ShellExecute may hand the URL to a shell extension, which needs COM on this thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  static MainQueue queue;
  g_main = &queue;
  if (auto folder = sorvel::platform::log_dir()) {
    auto opened = sorvel::log::open_file(*folder, kLogFileName);
    if (!opened) sorvel::log::error("[Shell] no log file: " + opened.error());
  }
  // Every argument is offered as a link; the agent takes only its own sorvel: links.
  const auto links = arguments();
  if (links.size() == 1 && links[0] == "--remove-credentials") exit_now(remove_credentials());

  auto pipe = sorvel::winshell::instance_pipe_name();
  if (!pipe) {
    sorvel::log::error("[Shell] single instance: " + pipe.error());
    exit_now(1);
  }
  // Hand-overs wait in the queue until the agent is set up.
  auto server =
      sorvel::winshell::InstanceServer::claim(pipe.value(), [](std::vector<std::string> urls) {
        g_main->post([urls = std::move(urls)] { take_hand_over(urls); });
      });
  if (!server) {
    auto handed = sorvel::winshell::hand_over(pipe.value(), links);
    if (handed) exit_now(0);
    sorvel::log::error("[Shell] another agent is running, and it did not take the links: " +
                       handed.error());
    exit_now(1);
  }

  serve_settings_page();
  sorvel::app::SetupOptions options;
  options.hooks.show_and_focus = [] { g_main->post(show_settings); };
  options.hooks.event_sink = on_event;
  auto agent = sorvel::app::setup(std::move(options));
  if (!agent) {
    sorvel::log::error("[Shell] " + agent.error());
    exit_now(1);
  }
  g_agent = agent.value().get();
  if (g_settings) g_settings->attach(*g_agent);
  sorvel::platform::on_console_stop([] { g_main->post([] { g_quit = true; }); });

  // The scheme names this copy of the agent, wherever it was installed or moved to.
  const auto exe = sorvel::winshell::RunAtLogin::for_current_user().executable;
  if (auto registered = sorvel::winshell::register_link_scheme(exe); !registered) {
    sorvel::log::error("[Shell] the sorvel: links could not be registered: " + registered.error());
  }
  // An uninstall takes the Run value away and the settings keep the wish: written again.
  if (g_agent->state().store->lock()->launchOnStartup) {
    const auto run = sorvel::winshell::RunAtLogin::for_current_user();
    if (!run.is_enabled()) {
      if (auto done = run.enable(); !done)
        sorvel::log::error("[Shell] start at login could not be set again: " + done.error());
    }
  }

  auto icon = NotifyIcon::create({
      .open_settings = open_settings,
      .disconnect = [] { g_agent->disconnect_all(); },
      .pause = [](bool paused) { g_agent->remote_control().set_paused(paused); },
      .quit = [] { g_quit = true; },
  });
  if (icon) {
    g_icon = std::move(icon).value();
    g_icon->set_power(g_agent->power_handlers());
    g_shown.paused = g_agent->remote_control().paused();
    show_state();
  } else {
    sorvel::log::error("[Shell] no notification icon: " + icon.error());
  }
  // The icon's window hears sleep and wake; without it the watch listens for them itself.
  auto power = sorvel::platform::watch_power(g_agent->power_handlers(), {.sleep = !g_icon});
  if (!links.empty()) {
    g_agent->open_links(links);
  } else if (g_agent->state().store->lock()->accessToken.empty()) {
    // Signed out (just installed, or signed out before): an icon alone would say nothing.
    sorvel::log::info("[Shell] signed out: opening the settings");
    open_page();
  }
  sorvel::log::info("[Shell] Sorvel Agent " + std::string(sorvel::relay::kAgentVersion) +
                    " is running");

  const HANDLE wake = queue.wake();
  while (!g_quit) {
    MsgWaitForMultipleObjectsEx(1, &wake, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    queue.run_posted();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) g_quit = true;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  exit_now(0);
}
