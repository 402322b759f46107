// The tray's handlers and the window's own operations, in-process on a real GTK window under
// the test desktop (Xvfb).

#include "core/log.hpp"
#include "shell/agent_adapter.hpp"
#include "shell/logging.hpp"
#include "shell/main_window.hpp"
#include "shell/tray.hpp"
#include "support/memory_credential_store.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

  std::vector<std::pair<std::string, nlohmann::json>> invoked;
  std::vector<bool> pauses;
  std::vector<std::vector<std::string>> links;
  int disconnects = 0;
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
                                  paused_icon_path());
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

TEST_F(WindowAndTray, ClosingHidesAndOpenSettingsBringsTheSameWindowBack) {
  gtk_window_close(window->gtk_window());
  pump();
  EXPECT_FALSE(shown());
  tray->activate_item("show");
  pump();
  EXPECT_TRUE(shown());
}

TEST_F(WindowAndTray, ALeftClickReleaseTogglesTheWindow) {
  const TrayEvent left_up{TrayEventKind::Click, MouseButton::Left, ButtonState::Up};
  on_tray_event(left_up, {window.get(), {}, {}, {}});
  EXPECT_FALSE(shown());
  on_tray_event(left_up, {window.get(), {}, {}, {}});
  EXPECT_TRUE(shown());
  on_tray_event(left_up, {window.get(), {}, {}, {}});
  on_tray_event(left_up, {window.get(), {}, {}, {}});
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
  for (const auto& e : ignored) on_tray_event(e, {window.get(), {}, {}, {}});
  EXPECT_TRUE(shown());
  window->hide();
  for (const auto& e : ignored) on_tray_event(e, {window.get(), {}, {}, {}});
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

  on_tray_menu_item("unknown",
                    {window.get(), [this] { agent.disconnect_all(); }, [this] { ++quits; }, {}});
  on_tray_menu_item("",
                    {window.get(), [this] { agent.disconnect_all(); }, [this] { ++quits; }, {}});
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
  EXPECT_EQ(tray->icon_name(), "32x32");
  tray->activate_item("pause");
  tray->activate_item("pause");
  EXPECT_EQ(agent.pauses, (std::vector<bool>{true, false}));

  // The agent's state, switched from the window: shown, and not sent back to the agent.
  tray->show_paused(true);
  EXPECT_TRUE(tray->pause_checked());
  EXPECT_EQ(tray->icon_name(), "paused-tray-icon");
  tray->show_paused(false);
  EXPECT_FALSE(tray->pause_checked());
  EXPECT_EQ(tray->icon_name(), "32x32");
  EXPECT_EQ(agent.pauses.size(), 2u);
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

// The OBS link is a state too: a page that loads after its last change still shows it.
TEST(EventDelivery, APageThatListensLateGetsTheCurrentObsLinkOnly) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string delivered = "event delivered to the page: obs-link";
  std::string out = output_of_a_late_page(
      [](MainWindow& window) {
        window.deliver_event(
            "obs-link",
            JsonValue({{"state", "connecting"}, {"host", "127.0.0.1"}, {"port", 4455}}));
        window.deliver_event("obs-link", JsonValue({{"state", "waiting"},
                                                    {"host", "127.0.0.1"},
                                                    {"port", 4455},
                                                    {"cause", "not-running"},
                                                    {"retryInSeconds", 5}}));
      },
      delivered);
  auto first = out.find(delivered);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(delivered, first + 1), std::string::npos)
      << "only the latest OBS link state is given: " << out;
  EXPECT_EQ(out.find("event delivered to the page: status-update"), std::string::npos)
      << "no status was ever delivered to the window: " << out;
}

}  // namespace
}  // namespace sorvel::shell
