// The tray's handlers and the window's own operations, in-process on a real GTK window under
// the test desktop (Xvfb).

#include "core/log.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/page/agent_adapter.hpp"
#include "shell/page/logging.hpp"
#include "shell/window_process/main_thread.hpp"
#include "shell/window_process/window_host.hpp"
#include "support/memory_credential_store.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// Xlib after GoogleTest: its macros (None, Bool, ...) break GoogleTest's headers.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include "x_close_request.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::shell {
namespace {

class RecordingAgent : public AgentLink {
 public:
  void invoke(const std::string& cmd, const nlohmann::json& args, AnswerCallback done) override {
    invoked.emplace_back(cmd, args);
    done(Answer::success(JsonValue(cmd)));
  }
  void open_links(const std::vector<std::string>& urls) override { links.push_back(urls); }
  void disconnect_all() override { ++disconnects; }
  void set_remote_paused(bool paused) override { pauses.push_back(paused); }
  std::string service_url() const override { return service; }

  std::vector<std::pair<std::string, nlohmann::json>> invoked;
  std::vector<bool> pauses;
  std::vector<std::vector<std::string>> links;
  int disconnects = 0;
  std::string service;
};

void pump() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Runs the main loop until `done` holds or 20 s have passed; the X server answers in its time.
template <typename Pred>
bool wait_for(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10000);
  return done();
}

Answer call(MainWindow& window, const std::string& message) {
  std::optional<Answer> answer;
  window.handle_message(message, [&](Answer a) { answer = std::move(a); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answer && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  return answer ? *answer : Answer::failure("test: no answer");
}

std::string paused_icon_path() {
  return (std::filesystem::temp_directory_path() / "paused-tray-icon.png").string();
}
std::string down_icon_path() {
  return (std::filesystem::temp_directory_path() / "down-tray-icon.png").string();
}

// One GetAll of the tray's StatusNotifierItem; "error" holds D-Bus's refusal.
std::map<std::string, std::string> tray_item_properties_once() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return {};
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  } reply;
  // Asynchronous: the item is served by this thread's main loop, which must keep running.
  g_dbus_connection_call(
      bus, g_dbus_connection_get_unique_name(bus), "/org/ayatana/NotificationItem/com_sorvel_agent",
      "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* reply = static_cast<Reply*>(data);
        GError* error = nullptr;
        reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) reply->error = error->message;
        g_clear_error(&error);
        reply->done = true;
      },
      &reply);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reply.done && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_object_unref(bus);
  std::map<std::string, std::string> properties;
  if (!reply.value) {
    properties["error"] = reply.error;
    return properties;
  }
  GVariantIter* iter = nullptr;
  g_variant_get(reply.value, "(a{sv})", &iter);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_loop(iter, "{&sv}", &key, &value))
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      properties[key] = g_variant_get_string(value, nullptr);
  g_variant_iter_free(iter);
  g_variant_unref(reply.value);
  return properties;
}

// The tray's StatusNotifierItem as a tray host reads it: its string properties over D-Bus. The
// indicator exports it once it has the bus, which may come a moment after it was built.
std::map<std::string, std::string> tray_item_properties() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto properties = tray_item_properties_once();
    if (!properties.contains("error") || std::chrono::steady_clock::now() > deadline)
      return properties;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_usleep(20000);
  }
}

// A notification server on the session bus: records each Notify's summary and body.
class NotificationServer {
 public:
  NotificationServer() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
        <method name="Notify">
          <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
          <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
          <arg type="u" direction="out"/>
        </method></interface></node>)";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          const gchar *summary = nullptr, *body = nullptr;
          g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &summary,
                        &body, nullptr, nullptr, nullptr);
          static_cast<NotificationServer*>(data)->notices.emplace_back(summary, body);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        },
        nullptr,
        nullptr,
        {}};
    object_ =
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<NotificationServer*>(data)->owned = true;
        },
        nullptr, this, nullptr);
  }
  ~NotificationServer() {
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (info_) g_dbus_node_info_unref(info_);
    if (bus_) g_object_unref(bus_);
  }

  bool owned = false;
  std::vector<std::pair<std::string, std::string>> notices;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
};

class WindowAndTray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override {
    window = std::make_unique<MainWindow>(nullptr, page_assets(), agent);
    TrayActions actions;
    actions.window = window.get();
    actions.disconnect = [this] { agent.disconnect_all(); };
    actions.quit = [this] { ++quits; };
    actions.pause = [this](bool paused) { agent.set_remote_paused(paused); };
    tray = std::make_unique<Tray>(actions, std::string(SORVEL_ICON_DIR) + "/32x32.png",
                                  paused_icon_path(), down_icon_path());
    pump();
  }
  void TearDown() override {
    tray.reset();
    window.reset();
    pump();
  }
  bool shown() const { return gtk_widget_get_visible(GTK_WIDGET(window->gtk_window())); }

  RecordingAgent agent;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  int quits = 0;
};

TEST_F(WindowAndTray, TheWindowStartsVisibleWithItsTitleAndSize) {
  EXPECT_TRUE(shown());
  EXPECT_STREQ(gtk_window_get_title(window->gtk_window()), "Sorvel Agent");
  gint w = 0, h = 0;
  gtk_window_get_size(window->gtk_window(), &w, &h);
  EXPECT_EQ(w, 504);
  EXPECT_EQ(h, 816);
}

// In one process (no window process to end), closing hides the window and lets its page go;
// opening builds the page again, which asks the agent as a new page does.
TEST_F(WindowAndTray, ClosingHidesAndOpenSettingsBringsTheSameWindowBack) {
  const auto settings_asked = [&] {
    return std::count_if(agent.invoked.begin(), agent.invoked.end(),
                         [](const auto& c) { return c.first == "get_settings"; });
  };
  ASSERT_TRUE(wait_for([&] { return settings_asked() == 1; }));
  EXPECT_TRUE(window->has_page());
  gtk_window_close(window->gtk_window());
  pump();
  EXPECT_FALSE(shown());
  EXPECT_FALSE(window->has_page());
  tray->activate_item("show");
  pump();
  EXPECT_TRUE(shown());
  EXPECT_TRUE(window->has_page());
  EXPECT_TRUE(wait_for([&] { return settings_asked() == 2; }));
}

TEST_F(WindowAndTray, ALeftClickReleaseTogglesTheWindow) {
  const TrayEvent left_up{TrayEventKind::Click, MouseButton::Left, ButtonState::Up};
  on_tray_event(left_up, {window.get(), {}, {}, {}, {}});
  EXPECT_FALSE(shown());
  on_tray_event(left_up, {window.get(), {}, {}, {}, {}});
  EXPECT_TRUE(shown());
  on_tray_event(left_up, {window.get(), {}, {}, {}, {}});
  on_tray_event(left_up, {window.get(), {}, {}, {}, {}});
  EXPECT_TRUE(shown());
}

TEST_F(WindowAndTray, EveryOtherTrayEventIsIgnored) {
  const TrayEvent ignored[] = {
      {TrayEventKind::Click, MouseButton::Left, ButtonState::Down},
      {TrayEventKind::Click, MouseButton::Right, ButtonState::Up},
      {TrayEventKind::Click, MouseButton::Middle, ButtonState::Up},
      {TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Up},
      {TrayEventKind::Enter},
      {TrayEventKind::Move},
      {TrayEventKind::Leave},
  };
  for (const auto& e : ignored) on_tray_event(e, {window.get(), {}, {}, {}, {}});
  EXPECT_TRUE(shown());
  window->hide();
  for (const auto& e : ignored) on_tray_event(e, {window.get(), {}, {}, {}, {}});
  EXPECT_FALSE(shown());
  EXPECT_EQ(agent.disconnects, 0);
  EXPECT_EQ(quits, 0);
}

TEST_F(WindowAndTray, MenuItemsRunTheirActionsOnly) {
  window->hide();
  tray->activate_item("disconnect");
  EXPECT_EQ(agent.disconnects, 1);
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(shown());  // disconnecting does not show the window

  tray->activate_item("quit");
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(agent.disconnects, 1);

  on_tray_menu_item(
      "unknown", {window.get(), [this] { agent.disconnect_all(); }, [this] { ++quits; }, {}, {}});
  on_tray_menu_item(
      "", {window.get(), [this] { agent.disconnect_all(); }, [this] { ++quits; }, {}, {}});
  EXPECT_EQ(agent.disconnects, 1);
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(shown());
}

TEST_F(WindowAndTray, TheMenuHasItsEntriesInOrder) {
  std::vector<std::string> texts;
  for (const auto& e : kTrayMenu) texts.emplace_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Open Settings", "Disconnect", "Pause remote control",
                                             "", "Quit"}));
}

TEST_F(WindowAndTray, ThePauseSwitchPausesAndTheIconShowsThePause) {
  EXPECT_FALSE(tray->pause_checked());
  EXPECT_EQ(tray->icon_name(), "down-tray-icon");
  tray->activate_item("pause");
  tray->activate_item("pause");
  EXPECT_EQ(agent.pauses, (std::vector<bool>{true, false}));

  // The agent's state, switched from the window: shown, and not sent back to the agent.
  tray->show_paused(true);
  EXPECT_TRUE(tray->pause_checked());
  EXPECT_EQ(tray->icon_name(), "paused-tray-icon");
  tray->show_paused(false);
  EXPECT_FALSE(tray->pause_checked());
  EXPECT_EQ(tray->icon_name(), "down-tray-icon");
  EXPECT_EQ(agent.pauses.size(), 2u);
}

// What a tray host shows: the icon and its title say whether both links are up, which is down,
// or that remote control is paused (over either), as the StatusNotifierItem's properties.
TEST_F(WindowAndTray, TheTrayItemShowsTheLinksAndThePauseOverDBus) {
  struct Case {
    bool obs, relay, paused;
    std::string icon, title;
  };
  const std::vector<Case> cases = {
      {false, false, false, "down-tray-icon",
       "Sorvel Agent: OBS and the service are not connected"},
      {true, false, false, "down-tray-icon", "Sorvel Agent: not connected to the service"},
      {false, true, false, "down-tray-icon", "Sorvel Agent: OBS is not connected"},
      {true, true, false, "32x32", "Sorvel Agent: linked to OBS and the service"},
      {true, true, true, "paused-tray-icon", "Sorvel Agent: remote control paused"},
      {false, true, true, "paused-tray-icon", "Sorvel Agent: remote control paused"},
      {false, false, false, "down-tray-icon",
       "Sorvel Agent: OBS and the service are not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + (c.paused ? " (paused)" : ""));
    tray->show_links(c.obs, c.relay);
    tray->show_paused(c.paused);
    EXPECT_EQ(tray->icon_name(), c.icon);
    EXPECT_EQ(tray->title(), c.title);
    auto properties = tray_item_properties();
    ASSERT_FALSE(properties.contains("error")) << properties["error"];
    EXPECT_EQ(properties["IconName"], c.icon);
    EXPECT_EQ(properties["Title"], c.title);
    EXPECT_EQ(properties["IconAccessibleDesc"], c.title);
  }
}

TEST(DownTrayIcon, IsTheIconWithARedSign) {
  const std::string from = std::string(SORVEL_ICON_DIR) + "/32x32.png";
  ASSERT_TRUE(write_down_icon(from, down_icon_path()));
  GdkPixbuf* plain = gdk_pixbuf_new_from_file(from.c_str(), nullptr);
  GdkPixbuf* down = gdk_pixbuf_new_from_file(down_icon_path().c_str(), nullptr);
  ASSERT_TRUE(plain && down);
  EXPECT_EQ(gdk_pixbuf_get_width(down), gdk_pixbuf_get_width(plain));
  auto pixel = [](GdkPixbuf* p, int x, int y) {
    const guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) +
                       x * gdk_pixbuf_get_n_channels(p);
    return std::vector<int>{px[0], px[1], px[2]};
  };
  const int w = gdk_pixbuf_get_width(down);
  const double r = w * 0.24;
  const double centre = w - r - w * 0.02;
  // Red inside the badge below the white bar; white on the bar; the upper left untouched.
  const auto red = pixel(down, static_cast<int>(centre), static_cast<int>(centre + 0.7 * r));
  EXPECT_GT(red[0], 180);
  EXPECT_LT(red[1], 90);
  EXPECT_LT(red[2], 90);
  EXPECT_EQ(pixel(down, static_cast<int>(centre), static_cast<int>(centre)),
            (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(pixel(down, 1, 1), pixel(plain, 1, 1));
  EXPECT_FALSE(write_down_icon("/nonexistent/icon.png", down_icon_path()));
  g_object_unref(plain);
  g_object_unref(down);
}

// The first close of a run says, once, that the agent keeps running in the tray.
TEST_F(WindowAndTray, TheFirstCloseSaysOnceThatTheAgentKeepsRunning) {
  NotificationServer server;
  ASSERT_TRUE(wait_for([&] { return server.owned; }));
  gtk_window_close(window->gtk_window());
  ASSERT_TRUE(wait_for([&] { return !server.notices.empty(); }));
  EXPECT_EQ(server.notices[0],
            (std::pair<std::string, std::string>{kStillRunningSummary, kStillRunningBody}));
  EXPECT_FALSE(shown());

  tray->activate_item("show");
  pump();
  gtk_window_close(window->gtk_window());
  pump();
  EXPECT_FALSE(shown());
  // A notice of our own after the second close: when it has arrived, a second one from the
  // window (sent earlier on the same connection) would have too.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus);
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "test", 0u, "", "marker", "", nullptr, nullptr, -1), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
  ASSERT_TRUE(wait_for([&] { return server.notices.size() >= 2; }));
  EXPECT_EQ(server.notices.size(), 2u);
  EXPECT_EQ(server.notices.back().first, "marker");
}

TEST(PausedTrayIcon, IsTheIconWithAPauseSign) {
  const std::string from = std::string(SORVEL_ICON_DIR) + "/32x32.png";
  ASSERT_TRUE(write_paused_icon(from, paused_icon_path()));
  GdkPixbuf* plain = gdk_pixbuf_new_from_file(from.c_str(), nullptr);
  GdkPixbuf* paused = gdk_pixbuf_new_from_file(paused_icon_path().c_str(), nullptr);
  ASSERT_TRUE(plain && paused);
  EXPECT_EQ(gdk_pixbuf_get_width(paused), gdk_pixbuf_get_width(plain));
  EXPECT_EQ(gdk_pixbuf_get_height(paused), gdk_pixbuf_get_height(plain));
  // Inside the badge in the lower right corner, below the bars: amber. The upper left is
  // untouched.
  auto pixel = [](GdkPixbuf* p, int x, int y) {
    const guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) +
                       x * gdk_pixbuf_get_n_channels(p);
    return std::vector<int>{px[0], px[1], px[2]};
  };
  const int w = gdk_pixbuf_get_width(paused);
  const double r = w * 0.24;
  const double centre = w - r - w * 0.02;
  const auto amber = pixel(paused, static_cast<int>(centre), static_cast<int>(centre + 0.75 * r));
  EXPECT_GT(amber[0], 200);
  EXPECT_GT(amber[1], 120);
  EXPECT_LT(amber[1], 200);
  EXPECT_LT(amber[2], 60);
  EXPECT_EQ(pixel(paused, 1, 1), pixel(plain, 1, 1));
  EXPECT_FALSE(write_paused_icon("/nonexistent/icon.png", paused_icon_path()));
  g_object_unref(plain);
  g_object_unref(paused);
}

TEST_F(WindowAndTray, ShellOperationsAreCheckedAgainstThePermissionTable) {
  auto platform = call(*window, R"({"kind":"shell","op":"platform"})");
  ASSERT_TRUE(platform.ok);
  EXPECT_EQ(platform.value, "linux");

  auto refused = call(*window, R"({"kind":"shell","op":"hide","args":{}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "not allowed: hide");
  EXPECT_TRUE(shown());

  auto out_of_scope =
      call(*window, R"({"kind":"shell","op":"http","args":{"url":"http://api.sorvel.com/user"}})");
  EXPECT_FALSE(out_of_scope.ok);

  auto bad_link =
      call(*window, R"({"kind":"shell","op":"open_link","args":{"url":"file:///etc/passwd"}})");
  EXPECT_FALSE(bad_link.ok);
  EXPECT_EQ(bad_link.value, "not allowed to open: file:///etc/passwd");

  auto listen = call(*window, R"({"kind":"shell","op":"listen","args":{}})");
  EXPECT_FALSE(listen.ok);
}

// The page's HTTP scope follows the configured service as it changes. Nothing listens on the
// discard port: a request in scope fails to connect instead of being refused.
TEST_F(WindowAndTray, ThePagesHttpScopeFollowsTheConfiguredService) {
  const std::string url = "http://127.0.0.1:9/user/profile";
  const std::string request =
      R"({"kind":"shell","op":"http","args":{"method":"GET","url":")" + url + R"("}})";
  auto before = call(*window, request);
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.value, "url not allowed: " + url);

  agent.service = "ws://127.0.0.1:9";
  auto configured = call(*window, request);
  EXPECT_FALSE(configured.ok);
  EXPECT_NE(configured.value, "url not allowed: " + url);

  agent.service = "wss://relay.example.net";
  EXPECT_EQ(call(*window, request).value, "url not allowed: " + url);
}

TEST_F(WindowAndTray, AgentCommandsGoToTheAgentWithTheirArguments) {
  auto answer = call(*window, R"({"kind":"invoke","cmd":"connect_obs",
                                  "args":{"host":"localhost","port":4455,"password":"pw"}})");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, "connect_obs");
  ASSERT_EQ(agent.invoked.size(), 1u);
  EXPECT_EQ(agent.invoked[0].second["port"], 4455);

  auto no_args = call(*window, R"({"kind":"invoke","cmd":"get_settings"})");
  ASSERT_TRUE(no_args.ok);
  EXPECT_EQ(agent.invoked[1].second, nlohmann::json::object());
}

TEST_F(WindowAndTray, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  auto enabled = [&] {
    auto a = call(*window, R"({"kind":"shell","op":"autostart_is_enabled"})");
    EXPECT_TRUE(a.ok);
    return a.value == true;
  };
  call(*window, R"({"kind":"shell","op":"autostart_disable"})");
  EXPECT_FALSE(enabled());
  ASSERT_TRUE(call(*window, R"({"kind":"shell","op":"autostart_enable"})").ok);
  EXPECT_TRUE(enabled());
  g_autofree char* entry =
      g_build_filename(g_get_user_config_dir(), "autostart", "com.sorvel.agent.desktop", nullptr);
  g_autoptr(GKeyFile) file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, entry, G_KEY_FILE_NONE, nullptr));
  g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  ASSERT_TRUE(exec);
  g_autofree char* self = g_file_read_link("/proc/self/exe", nullptr);
  EXPECT_EQ(std::string(exec), "\"" + std::string(self) + "\"");
  ASSERT_TRUE(call(*window, R"({"kind":"shell","op":"autostart_disable"})").ok);
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(g_file_test(entry, G_FILE_TEST_EXISTS));
}

// The window commands run through the agent's command table: the core's argument checks first,
// then the window operation on the main thread.
class WindowCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override {
    data_ =
        std::filesystem::temp_directory_path() / ("sorvel-shell-cmd-" + std::to_string(::getpid()));
    WindowHooks hooks;
    const auto main_thread = std::this_thread::get_id();
    hooks.resize = [this, main_thread](unsigned w, unsigned h) {
      on_main_thread = on_main_thread && std::this_thread::get_id() == main_thread;
      ++resizes;
      return window->resize(w, h);
    };
    hooks.minimize = [this, main_thread] {
      on_main_thread = on_main_thread && std::this_thread::get_id() == main_thread;
      ++minimizes;
      return window->minimize();
    };
    hooks.on_main = run_on_main_thread;
    auto options = setup_options(hooks);
    options.data_dir = data_;
    options.api_key_file = data_ / "no-api-key";
    options.credentials = std::make_shared<test::MemoryCredentialStore>();
    auto agent = app::setup(std::move(options));
    ASSERT_TRUE(agent);
    register_window_commands(agent.value()->commands(), hooks);
    link = link_agent(std::move(agent).value());
    window = std::make_unique<MainWindow>(nullptr, page_assets(), *link);
  }
  void TearDown() override {
    window.reset();
    link.reset();
    std::filesystem::remove_all(data_);
  }

  Answer invoke(const std::string& cmd, const nlohmann::json& args) {
    std::optional<Answer> answer;
    std::mutex m;
    link->invoke(cmd, args, [&](Answer a) {
      std::lock_guard lock(m);
      answer = std::move(a);
    });
    wait_for([&] {
      std::lock_guard lock(m);
      return answer.has_value();
    });
    std::lock_guard lock(m);
    return answer ? *answer : Answer::failure("test: no answer");
  }

  std::filesystem::path data_;
  std::unique_ptr<AgentLink> link;
  std::unique_ptr<MainWindow> window;
  int resizes = 0, minimizes = 0;
  bool on_main_thread = true;
};

TEST_F(WindowCommands, ResizeWindowResizesOnTheMainThread) {
  auto wide = invoke("resize_window", {{"width", 1008}, {"height", 816}});
  ASSERT_TRUE(wide.ok) << wide.value;
  EXPECT_TRUE(wide.value.is_null());
  gint w = 0, h = 0;
  EXPECT_TRUE(wait_for([&] {
    gtk_window_get_size(window->gtk_window(), &w, &h);
    return w == 1008;
  }));
  EXPECT_EQ(h, 816);
  EXPECT_EQ(resizes, 1);
  EXPECT_TRUE(on_main_thread);
}

TEST_F(WindowCommands, BadArgumentsAreRejectedBeforeTheWindowIsTouched) {
  const nlohmann::json bad[] = {
      {{"width", -1}, {"height", 816}},
      {{"width", 504}},
      {{"height", 816}},
      {{"width", "504"}, {"height", 816}},
      {{"width", 4294967296LL}, {"height", 816}},
      {{"width", 50.5}, {"height", 816}},
      {{"width", nullptr}, {"height", 816}},
  };
  for (const auto& args : bad) {
    auto answer = invoke("resize_window", args);
    EXPECT_FALSE(answer.ok) << args;
    EXPECT_TRUE(answer.value.is_string()) << args;
  }
  EXPECT_EQ(resizes, 0);
  // The largest 32-bit size passes the check; the window system gets what it can take.
  EXPECT_TRUE(invoke("resize_window", {{"width", 4294967295LL}, {"height", 0}}).ok);
  EXPECT_EQ(resizes, 1);
}

TEST_F(WindowCommands, MinimizeWindowMinimizesOnTheMainThread) {
  auto answer = invoke("minimize_window", nlohmann::json::object());
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(minimizes, 1);
  EXPECT_TRUE(on_main_thread);
}

// The settings commands complete in call order and their answers reach the page in that order,
// with the settings object's own key order.
TEST_F(WindowCommands, SettingsAnswersArriveInCallOrder) {
  auto settings = [](const std::string& host) {
    return R"({"obsHost":")" + host +
           R"(","obsPort":4455,"obsPassword":"pw","sorvelBackendUrl":"ws://localhost:8080",)"
           R"("accessToken":"","refreshToken":"","launchOnStartup":false})";
  };
  std::vector<std::string> answers;
  auto record = [&](Answer a) { answers.push_back(a.to_json()); };
  for (const char* host : {"first", "second", "third"}) {
    window->handle_message(
        R"({"kind":"invoke","cmd":"save_settings","args":{"settings":)" + settings(host) + "}}",
        record);
    window->handle_message(R"({"kind":"invoke","cmd":"get_settings"})", record);
  }
  ASSERT_TRUE(wait_for([&] { return answers.size() == 6; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answers[2 * i], R"({"ok":null})");
    EXPECT_EQ(
        answers[2 * i + 1],
        R"({"ok":)" + settings(std::vector<std::string>{"first", "second", "third"}[i]) + "}");
  }
}

// What the window writes while a page loads after `before_load` has delivered events to it,
// until `line` is written (or a minute has passed) and the window is gone.
std::string output_of_a_late_page(const std::function<void(MainWindow&)>& before_load,
                                  const std::string& line) {
  set_minimum_level(LogLevel::Debug);  // the per-event lines
  RecordingAgent agent;
  testing::internal::CaptureStdout();
  std::string out;
  {
    MainWindow window(nullptr, page_assets(), agent);
    before_load(window);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && out.find(line) == std::string::npos) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10000);
      sorvel::log::flush();
      out += testing::internal::GetCapturedStdout();
      testing::internal::CaptureStdout();
    }
    pump();
  }
  sorvel::log::flush();
  out += testing::internal::GetCapturedStdout();
  set_minimum_level(LogLevel::Info);
  return out;
}

// Events are not kept for a page that is not listening yet, except the connection status,
// which is state: the page gets the latest one when it starts listening to it.
TEST(EventDelivery, APageThatListensLateGetsTheCurrentStatusOnly) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string delivered = "event delivered to the page: status-update";
  std::string out = output_of_a_late_page(
      [](MainWindow& window) {
        // Before the page has even loaded: nobody listens yet.
        window.deliver_event("relay-error",
                             JsonValue({{"code", 4000}, {"reason", "version_too_old"}}));
        window.deliver_event("status-update",
                             JsonValue({{"obsConnected", false}, {"relayConnected", false}}));
        window.deliver_event("status-update",
                             JsonValue({{"obsConnected", false}, {"relayConnected", true}}));
      },
      delivered);
  EXPECT_NE(out.find("page loaded"), std::string::npos) << out;
  auto first = out.find(delivered);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(delivered, first + 1), std::string::npos)
      << "only the latest status is given: " << out;
  EXPECT_EQ(out.find("relay-error"), std::string::npos) << out;
}

// The page's content security policy, as WebKit applies it to the embedded assets: the page still
// loads and reaches the agent, and what the policy forbids is refused inside the page.
TEST(PagePolicy, TheEmbeddedPageRunsUnderItsContentSecurityPolicy) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  RecordingAgent agent;
  MainWindow window(nullptr, page_assets(), agent);
  // The page's script ran (served from the page's own origin) once it asks for the settings.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& [cmd, args] : agent.invoked)
      if (cmd == "get_settings") return true;
    return false;
  }));

  // Allowed first (a data: picture, a picture from an HTTPS host), then one of each forbidden
  // kind; the answer lists what the policy refused.
  static constexpr const char* kProbe = R"js(
    const refused = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      refused.push(e.effectiveDirective.replace(/-(elem|attr)$/, '') + ' ' + e.blockedURI);
    });
    const data = new Image();
    data.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
    const https = new Image();
    https.src = 'https://127.0.0.1:9/picture.png';
    fetch('http://127.0.0.1:9/connect').catch(() => {});
    const http = new Image();
    http.src = 'http://127.0.0.1:9/picture.png';
    const object = document.createElement('object');
    object.data = '/plug-in';
    document.body.append(object);
    const base = document.createElement('base');
    base.href = 'https://127.0.0.1:9/';
    document.head.append(base);
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.body.append(inline);
    for (let i = 0; i < 500 && refused.length < 5; ++i) await new Promise((r) => setTimeout(r, 20));
    return JSON.stringify({refused: refused.sort(), inlineRan: window.inlineRan === true});
  )js";
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window.gtk_window())));
  std::optional<std::string> answer;
  webkit_web_view_call_async_javascript_function(
      view, kProbe, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::optional<std::string>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          g_autofree char* text = jsc_value_to_string(value);
          *out = text ? text : "";
          g_object_unref(value);
        } else {
          *out = std::string("error: ") + (error ? error->message : "");
          g_clear_error(&error);
        }
      },
      &answer);
  ASSERT_TRUE(wait_for([&] { return answer.has_value(); }));
  auto probe = nlohmann::json::parse(*answer, nullptr, false);
  ASSERT_TRUE(probe.is_object()) << *answer;
  // Whatever the engine shows of a blocked URL, each kind is refused once and nothing else is.
  std::vector<std::string> kinds;
  for (const auto& entry : probe["refused"]) {
    auto text = entry.get<std::string>();
    kinds.push_back(text.substr(0, text.find(' ')));
    EXPECT_EQ(text.find("data:"), std::string::npos) << text;
    EXPECT_EQ(text.find("https://127.0.0.1:9/picture.png"), std::string::npos) << text;
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"base-uri", "connect-src", "img-src", "object-src",
                                             "script-src"}))
      << *answer;
  EXPECT_FALSE(probe["inlineRan"].get<bool>());
}

// The OBS and relay links and the session are states too: a page that loads after their last
// change still shows it.
TEST(EventDelivery, APageThatListensLateGetsTheCurrentLinkStateOnly) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Case {
    std::string event;
    std::vector<JsonValue> payloads;
  };
  const std::vector<Case> cases = {
      {"obs-link",
       {JsonValue({{"state", "connecting"}, {"host", "127.0.0.1"}, {"port", 4455}}),
        JsonValue({{"state", "waiting"},
                   {"host", "127.0.0.1"},
                   {"port", 4455},
                   {"cause", "not-running"},
                   {"retryInSeconds", 5}})}},
      {"relay-link",
       {JsonValue({{"state", "connecting"}}),
        JsonValue({{"state", "waiting"}, {"retryInSeconds", 8}})}},
      // The session may end, or wait to be renewed, while no page is loaded.
      {"session-renewal",
       {JsonValue({{"state", "waiting"}, {"retryInSeconds", 5}, {"message", "offline"}}),
        JsonValue({{"state", "ok"}})}},
      {"session-ended",
       {JsonValue({{"reason", nullptr}}),
        JsonValue(
            {{"reason", "keeps-refusing"},
             {"message", "The service keeps refusing this sign-in. Please sign in again."}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const std::string delivered = "event delivered to the page: " + c.event;
    std::string out = output_of_a_late_page(
        [&](MainWindow& window) {
          for (const auto& payload : c.payloads) window.deliver_event(c.event, payload);
        },
        delivered);
    auto first = out.find(delivered);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(delivered, first + 1), std::string::npos)
        << "only the latest link state is given: " << out;
    EXPECT_EQ(out.find("event delivered to the page: status-update"), std::string::npos)
        << "no status was ever delivered to the window: " << out;
  }
}

}  // namespace
}  // namespace sorvel::shell

namespace sorvel::shell {
namespace {

// The processes under `pid` (its children, theirs, ...), from /proc.
std::vector<int> descendants(int pid) {
  std::vector<int> all{pid};
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (const auto& task : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(all[i]) + "/task",
             std::filesystem::directory_options::skip_permission_denied)) {
      std::ifstream children(task.path() / "children");
      for (int child; children >> child;) all.push_back(child);
    }
  }
  all.erase(all.begin());
  return all;
}

bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  // Gone, or a zombie waiting for its parent: it holds no memory any more.
  return text.empty() || (paren != std::string::npos && text.substr(paren + 2, 1) == "Z");
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The web engine exists only while the window is shown: closing the window ends its process
// and the WebKit processes under it, and a window opened again builds a new page that is given
// the states the agent announced meanwhile, as a page that loads late is.
TEST(WindowProcess, TheWebEngineLivesOnlyWhileTheWindowIsShownAndANewPageGetsTheStates) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  set_minimum_level(LogLevel::Debug);  // the per-event lines, in the window process too
  RecordingAgent agent;
  // The window process writes to the same standard output.
  testing::internal::CaptureStdout();
  std::string out;
  const auto read_output = [&] {
    sorvel::log::flush();
    out += testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return out;
  };
  const auto settings_asked = [&] {
    return std::count_if(agent.invoked.begin(), agent.invoked.end(),
                         [](const auto& c) { return c.first == "get_settings"; });
  };
  {
    WindowHost host(agent, SORVEL_WINDOW_BIN);
    host.deliver_event("status-update",
                       JsonValue({{"obsConnected", false}, {"relayConnected", true}}));
    EXPECT_FALSE(host.is_visible());
    EXPECT_EQ(host.process_id(), 0);

    host.show_and_focus();
    ASSERT_TRUE(host.is_visible());
    const int first = host.process_id();
    ASSERT_GT(first, 0);
    // The page in it reaches the agent across the socket.
    ASSERT_TRUE(wait_for([&] { return settings_asked() == 1; }));
    ASSERT_TRUE(wait_for([&] {
      return count_of(read_output(), "event delivered to the page: status-update") == 1;
    })) << out;
    ASSERT_TRUE(wait_for([&] { return !descendants(first).empty(); }));
    std::vector<int> engine = descendants(first);
    engine.push_back(first);

    host.hide();
    EXPECT_FALSE(host.is_visible());
    EXPECT_EQ(host.process_id(), 0);
    EXPECT_TRUE(wait_for([&] { return std::all_of(engine.begin(), engine.end(), process_gone); }))
        << "the window's processes are still running";

    // Announced while no window runs; the next page starts with it.
    host.deliver_event("relay-link", JsonValue({{"state", "waiting"}, {"retryInSeconds", 30}}));
    host.show_and_focus();
    const int second = host.process_id();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    ASSERT_TRUE(wait_for([&] { return settings_asked() == 2; }));
    ASSERT_TRUE(wait_for([&] {
      read_output();
      return count_of(out, "event delivered to the page: status-update") == 2 &&
             count_of(out, "event delivered to the page: relay-link") == 1;
    })) << out;
  }
  pump();
  read_output();
  testing::internal::GetCapturedStdout();
  set_minimum_level(LogLevel::Info);
}

}  // namespace
}  // namespace sorvel::shell

namespace sorvel::shell {
namespace {

// The tray host is a name on the session bus: the tray notices it come and go.
TEST_F(WindowAndTray, TheTrayNoticesWhetherATrayHostShowsItsIcon) {
  EXPECT_FALSE(tray->has_host());
  std::vector<bool> told;
  TrayActions actions;
  actions.host_changed = [&](bool present) { told.push_back(present); };
  Tray watching(actions, std::string(SORVEL_ICON_DIR) + "/32x32.png");
  ASSERT_TRUE(wait_for([&] { return told.size() == 1; }));
  EXPECT_FALSE(told[0]);

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus);
  const guint owner = g_bus_own_name_on_connection(bus, kTrayHostName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                                   nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(wait_for([&] { return watching.has_host() && tray->has_host(); }));
  g_bus_unown_name(owner);
  EXPECT_TRUE(wait_for([&] { return !watching.has_host(); }));
  EXPECT_EQ(told, (std::vector<bool>{false, true, false}));
  g_object_unref(bus);
}

// The X side of another process's window: found by its title, asked to close as the window
// manager's close button does, and the iconify requests that reach the root window (where a
// window manager would take them) recorded.
class XSide {
 public:
  XSide() : dpy_(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())) {
    root_ = DefaultRootWindow(dpy_);
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, root_, &a);
    XSelectInput(dpy_, root_, a.your_event_mask | SubstructureNotifyMask);
    // A filter for every window: the request names the window it is about, not the root.
    gdk_window_add_filter(nullptr, &XSide::filter, this);
  }
  ~XSide() { gdk_window_remove_filter(nullptr, &XSide::filter, this); }

  // The mapped window with this title that process `pid` shows (a window of an earlier test's
  // process may still be on its way out).
  Window find(const std::string& title, int pid) {
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    Window found = find_in(root_, title, pid);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return found;
  }
  void request_close(Window w) { sorvel::test::request_close(dpy_, w); }
  std::vector<Window> iconify_requests;

 private:
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<XSide*>(data);
    auto* e = static_cast<XEvent*>(native);
    if (e->type == ClientMessage &&
        e->xclient.message_type == XInternAtom(self->dpy_, "WM_CHANGE_STATE", False) &&
        e->xclient.data.l[0] == IconicState)
      self->iconify_requests.push_back(e->xclient.window);
    return GDK_FILTER_CONTINUE;
  }
  int pid_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    int pid = 0;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data && items == 1)
      pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
  }
  Window find_in(Window parent, const std::string& title, int pid) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, parent, &root, &up, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy_, children[i], &name) && name) {
        XWindowAttributes a{};
        // GDK's other windows of the process (its client leader) are never mapped.
        if (title == name && pid_of(children[i]) == pid &&
            XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable)
          found = children[i];
        XFree(name);
      }
      if (!found) found = find_in(children[i], title, pid);
    }
    if (children) XFree(children);
    return found;
  }
  ::Display* dpy_;
  Window root_;
};

// Closing the window ends its process while a tray host shows the icon to open it again; with
// no tray host the window is minimised instead, so the running agent stays in the task bar.
TEST(WindowProcess, ClosingMinimisesWhenNoTrayHostShowsTheIcon) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  RecordingAgent agent;
  const auto settings_asked = [&] {
    return std::count_if(agent.invoked.begin(), agent.invoked.end(),
                         [](const auto& c) { return c.first == "get_settings"; });
  };
  XSide x;
  WindowHost host(agent, SORVEL_WINDOW_BIN);
  host.show_and_focus();
  ASSERT_TRUE(wait_for([&] { return settings_asked() == 1; }));
  Window w = 0;
  ASSERT_TRUE(wait_for([&] { return (w = x.find("Sorvel Agent", host.process_id())) != 0; }));

  // Other tests' windows may share the display: only this window's requests count.
  const auto iconified = [&](Window which) {
    return std::count(x.iconify_requests.begin(), x.iconify_requests.end(), which);
  };
  const Window first = w;
  x.request_close(w);
  ASSERT_TRUE(wait_for([&] { return iconified(first) == 1; }));
  EXPECT_TRUE(host.is_visible());
  const int pid = host.process_id();
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(process_gone(pid));

  // With a host, from the start (a change reaches the window by its socket, a close request by
  // the X server: which comes first is not the test's business).
  host.hide();
  ASSERT_TRUE(wait_for([&] { return process_gone(pid); }));
  host.set_tray_host(true);
  host.show_and_focus();
  ASSERT_TRUE(wait_for([&] { return settings_asked() == 2; }));
  const int second = host.process_id();
  ASSERT_TRUE(wait_for([&] { return (w = x.find("Sorvel Agent", second)) != 0; }));
  // X ids are reused once their client has gone (the first window's, or another test's): only
  // the requests made while this window holds its id count.
  const auto since = x.iconify_requests.size();
  x.request_close(w);
  EXPECT_TRUE(wait_for([&] { return !host.is_visible(); }));
  EXPECT_TRUE(wait_for([&] { return process_gone(second); }));
  EXPECT_EQ(std::count(x.iconify_requests.begin() + static_cast<std::ptrdiff_t>(since),
                       x.iconify_requests.end(), w),
            0);
}

}  // namespace
}  // namespace sorvel::shell

namespace sorvel::shell {
namespace {

// An agent that holds its answer to get_settings until the test gives it, as a busy agent does.
class HoldingAgent : public RecordingAgent {
 public:
  void invoke(const std::string& cmd, const nlohmann::json& args, AnswerCallback done) override {
    if (cmd != "get_settings") return RecordingAgent::invoke(cmd, args, std::move(done));
    invoked.emplace_back(cmd, args);
    held.push_back(std::move(done));
  }
  std::vector<AnswerCallback> held;
};

// Runs `body` (an async function's body) in the page; its result as text, or "error: …".
std::string page_answer(MainWindow& window, const std::string& body) {
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window.gtk_window())));
  std::optional<std::string> answer;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::optional<std::string>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          g_autofree char* text = jsc_value_to_string(value);
          *out = text ? text : "";
          g_object_unref(value);
        } else {
          *out = std::string("error: ") + (error ? error->message : "");
          g_clear_error(&error);
        }
      },
      &answer);
  wait_for([&] { return answer.has_value(); });
  return answer.value_or("error: no answer");
}

// What a person sees of the page: its text, the buttons' names and the fields' values.
constexpr const char* kPageView = R"js(
  return JSON.stringify({
    text: document.body.innerText,
    buttons: [...document.querySelectorAll('button')].map((b) => b.textContent.trim()),
    fields: [...document.querySelectorAll('input')].map((i) => i.value),
  });
)js";

// With SORVEL_WINDOW_SHOTS set, the view as WebKit drew it, as <folder>/window-<name>.png: what
// a person sees of the real window.
void keep_snapshot(MainWindow& window, const std::string& name) {
  const char* folder = std::getenv("SORVEL_WINDOW_SHOTS");
  if (!folder || !*folder) return;
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window.gtk_window())));
  bool done = false;
  struct Shot {
    bool* done;
    std::string path;
  } shot{&done, std::string(folder) + "/window-" + name + ".png"};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* shot = static_cast<Shot*>(data);
        if (cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          cairo_surface_write_to_png(surface, shot->path.c_str());
          cairo_surface_destroy(surface);
        }
        *shot->done = true;
      },
      &shot);
  wait_for([&] { return done; });
}

bool asked(const RecordingAgent& agent, const std::string& cmd) {
  return std::any_of(agent.invoked.begin(), agent.invoked.end(),
                     [&](const auto& c) { return c.first == cmd; });
}

// Opening the window shows the page's own colour and, until the agent has answered, only
// "Loading…": never a white frame, a signed-out form or the default OBS address.
TEST(FirstFrame, TheWindowShowsThePagesColourAndThePageWaitsForTheAgentsState) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  HoldingAgent agent;
  MainWindow window(nullptr, page_assets(), agent);
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window.gtk_window())));
  GdkRGBA shown{};
  webkit_web_view_get_background_color(view, &shown);
  g_autofree char* view_colour = gdk_rgba_to_string(&shown);
  EXPECT_STREQ(view_colour, "rgb(13,13,26)");

  ASSERT_TRUE(wait_for([&] { return agent.held.size() == 1; }));
  // The page's own background is the colour the view shows before it.
  EXPECT_EQ(page_answer(window, "return getComputedStyle(document.body).backgroundColor;"),
            "rgb(13, 13, 26)");
  auto waiting = nlohmann::json::parse(page_answer(window, kPageView), nullptr, false);
  ASSERT_TRUE(waiting.is_object());
  EXPECT_EQ(waiting["text"], "Loading…");
  EXPECT_TRUE(waiting["buttons"].empty()) << waiting;
  EXPECT_TRUE(waiting["fields"].empty()) << waiting;
  keep_snapshot(window, "loading");

  JsonValue settings = JsonValue::parse(
      R"({"obsHost":"10.0.0.7","obsPort":4466,"obsPassword":"","sorvelBackendUrl":"ws://127.0.0.1:9",)"
      R"("accessToken":"a","refreshToken":"r","launchOnStartup":false})");
  agent.held[0](Answer::success(settings));
  nlohmann::json ready;
  ASSERT_TRUE(wait_for([&] {
    ready = nlohmann::json::parse(page_answer(window, kPageView), nullptr, false);
    return ready.is_object() && ready["text"] != "Loading…";
  }));
  const auto& buttons = ready["buttons"];
  EXPECT_NE(std::find(buttons.begin(), buttons.end(), "Sign out"), buttons.end()) << ready;
  EXPECT_EQ(std::find(buttons.begin(), buttons.end(), "Sign in"), buttons.end()) << ready;
  const auto& fields = ready["fields"];
  EXPECT_NE(std::find(fields.begin(), fields.end(), "10.0.0.7"), fields.end()) << ready;
  EXPECT_EQ(std::find(fields.begin(), fields.end(), "localhost"), fields.end()) << ready;
  keep_snapshot(window, "ready");
}

// With no tray host the page offers Quit, asks first, and only its answer sends `quit`.
TEST(Quit, WithoutATrayHostThePageAsksAndThenQuitsTheAgent) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  RecordingAgent agent;
  MainWindow window(nullptr, page_assets(), agent);
  ASSERT_TRUE(wait_for([&] { return asked(agent, "get_settings"); }));
  const std::string buttons =
      "return JSON.stringify([...document.querySelectorAll('button')].map((b) => b.textContent));";
  const auto has_quit = [&] {
    auto names = nlohmann::json::parse(page_answer(window, buttons), nullptr, false);
    return names.is_array() && std::find(names.begin(), names.end(), "Quit") != names.end();
  };
  // Delivered while the page may still be loading: a state, replayed when it listens.
  window.deliver_event("tray-host", JsonValue({{"present", true}}));
  ASSERT_TRUE(wait_for(
      [&] { return page_answer(window, kPageView).find("Sign in") != std::string::npos; }));
  EXPECT_FALSE(has_quit());

  window.deliver_event("tray-host", JsonValue({{"present", false}}));
  ASSERT_TRUE(wait_for(has_quit));
  const std::string press = R"js(
    const byName = (name) => [...document.querySelectorAll('button')].find((b) => b.textContent === name);
    byName('Quit').click();
    for (let i = 0; i < 100 && !byName('Quit Sorvel Agent'); ++i) await new Promise((r) => setTimeout(r, 20));
    const question = document.querySelector('[role=alertdialog]')?.textContent ?? '';
    byName('Quit Sorvel Agent').click();
    return question;
  )js";
  const std::string question = page_answer(window, press);
  EXPECT_NE(question.find("Quit Sorvel Agent?"), std::string::npos) << question;
  keep_snapshot(window, "quit-question");
  EXPECT_TRUE(wait_for([&] { return asked(agent, "quit"); }));
}

// The quit command exists where the shell has a way to end the agent, and ends it; the page on
// loopback (no hook) leaves "quit" to its program.
TEST(Quit, TheCommandIsTheHooksAndOnlyWithOne) {
  app::CommandTable without;
  register_window_commands(without, WindowHooks{});
  EXPECT_EQ(without.find("quit"), nullptr);
  EXPECT_NE(without.find("resize_window"), nullptr);

  int quits = 0;
  WindowHooks hooks;
  hooks.quit = [&] { ++quits; };
  const auto data =
      std::filesystem::temp_directory_path() / ("sorvel-shell-quit-" + std::to_string(::getpid()));
  auto options = setup_options(hooks);
  options.data_dir = data;
  options.api_key_file = data / "no-api-key";
  options.credentials = std::make_shared<test::MemoryCredentialStore>();
  auto agent = app::setup(std::move(options));
  ASSERT_TRUE(agent);
  register_window_commands(agent.value()->commands(), hooks);
  auto link = link_agent(std::move(agent).value());
  std::optional<Answer> answer;
  std::mutex m;
  link->invoke("quit", nlohmann::json::object(), [&](Answer a) {
    std::lock_guard lock(m);
    answer = std::move(a);
  });
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(m);
    return answer.has_value();
  }));
  EXPECT_TRUE(answer->ok);
  EXPECT_TRUE(answer->value.is_null());
  EXPECT_EQ(quits, 1);
  link.reset();
  std::filesystem::remove_all(data);
}

// The window process tells its page whether a tray host shows the icon, from the start and on
// every change, as a state the page gets when it listens.
TEST(WindowProcess, ThePageHearsWhetherATrayHostShowsTheIcon) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  set_minimum_level(LogLevel::Debug);
  RecordingAgent agent;
  testing::internal::CaptureStdout();
  std::string out;
  const auto read_output = [&] {
    sorvel::log::flush();
    out += testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return out;
  };
  {
    WindowHost host(agent, SORVEL_WINDOW_BIN);
    host.show_and_focus();
    EXPECT_TRUE(wait_for([&] {
      return count_of(read_output(), "event delivered to the page: tray-host") == 1;
    })) << out;
    host.set_tray_host(true);
    EXPECT_TRUE(wait_for([&] {
      return count_of(read_output(), "event delivered to the page: tray-host") == 2;
    })) << out;
  }
  pump();
  read_output();
  testing::internal::GetCapturedStdout();
  set_minimum_level(LogLevel::Info);
}

}  // namespace
}  // namespace sorvel::shell
