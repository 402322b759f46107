#include "shell/gtk/main_window.hpp"

#include "core/platform.hpp"
#include "shell/content_security_policy.hpp"
#include "shell/page/logging.hpp"
#include "shell/page/scope.hpp"
#include "shell/page/window_core.hpp"
#include "shell/window_process/main_thread.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

namespace sorvel::shell {

namespace {

// The operating system's side of the page's shell operations on the Linux desktop.
class DesktopFacilities final : public ShellFacilities {
 public:
  // The page's HTTP scope follows the configured service, asked anew for each request.
  explicit DesktopFacilities(AgentLink& agent)
      : http_(std::make_unique<HttpFacility>(HttpFacility::ScopeFn(
            [agent = &agent] { return http_scope_for(agent->service_url()); }))) {}

  void http(const nlohmann::json& args, AnswerCallback done) override {
    http_->send(args, std::move(done));
  }
  std::string platform() const override { return "linux"; }
  Result<void> open_link(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "cannot open the link";
    g_clear_error(&error);
    return Error{std::move(text)};
  }
  Result<void> autostart_enable() override { return autostart_.enable(); }
  Result<void> autostart_disable() override { return autostart_.disable(); }
  bool autostart_is_enabled() override { return autostart_.is_enabled(); }

 private:
  std::unique_ptr<HttpFacility> http_;
  Autostart autostart_ = Autostart::for_current_user();
};

}  // namespace

struct MainWindow::Impl final : PageTransport {
  explicit Impl(AgentLink& agent)
      : facilities(agent),
        core(
            agent, facilities, [](std::function<void()> fn) { run_on_main_thread(std::move(fn)); },
            MainWindow::kLabel) {
    core.attach(*this);
  }

  const AssetTable* assets = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  DesktopFacilities facilities;
  WindowCore core;
  bool told_still_running = false;
  std::function<void()> on_close;
  // The last mouse press on the page: a window drag starts from it.
  struct Press {
    guint button = 1;
    gint x_root = 0, y_root = 0;
    guint32 time = GDK_CURRENT_TIME;
  } press;

  // The web view with its page and processes: built while the window is shown, released
  // while it is hidden (the core replays the latest states to the new page).
  void build_view();
  void release_view();
  void hide();
  void close();
  void deliver_event(const std::string& name, const JsonValue& payload) override;
  void run_window_operation(const std::string& op, AnswerCallback done) override;
};

namespace {

bool is_app_uri(const char* uri) {
  return uri && g_str_has_prefix(uri, kAppScheme) && uri[std::strlen(kAppScheme)] == ':';
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(*assets, path ? path : "/");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // The response owns the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void MainWindow::Impl::build_view() {
  if (view) return;
  // The page's storage (its profile cache) lives in the agent's own data folder.
  WebKitWebContext* context = nullptr;
  if (auto data = platform::data_dir()) {
    const auto web = *data / "webview";
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", (web / "data").c_str(),
                                        "base-cache-directory", (web / "cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    context = webkit_web_context_new();
  }
  // One small local page: no memory or disk cache is worth keeping for it.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_request,
                                         const_cast<AssetTable*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "sorvel",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::sorvel",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     // Only our own page may reach the agent, never a page that was navigated to.
                     if (!impl->view || !is_app_uri(webkit_web_view_get_uri(impl->view)))
                       return FALSE;
                     g_autofree char* text = jsc_value_to_json(value, 0);
                     JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
                     webkit_script_message_reply_ref(reply);
                     impl->core.handle_message(*impl, text ? text : "", [js, reply](Answer answer) {
                       // As JSON text: a JS object handed across to the page's process
                       // loses its key order, and the settings object's order matters.
                       auto json = answer.to_json();
                       JSCValue* result = jsc_value_new_string(js, json.c_str());
                       webkit_script_message_reply_return_value(reply, result);
                       g_object_unref(result);
                       webkit_script_message_reply_unref(reply);
                       g_object_unref(js);
                     });
                     return TRUE;
                   }),
                   this);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  GdkRGBA background{};
  gdk_rgba_parse(&background, kPageBackground);
  webkit_web_view_set_background_color(view, &background);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A settings page needs no GPU; without it the GL driver stays unloaded (with llvmpipe about
  // 26 MiB mapped in each process that loads it).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Navigation stays on the embedded page; other links go to the system's handler via the
  // page's open-link operation, never into this view.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     auto* request = webkit_navigation_action_get_request(action);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         is_app_uri(webkit_uri_request_get_uri(request)))
                       webkit_policy_decision_use(decision);
                     else
                       webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     // A new document has no listeners until it asks again.
                     if (event == WEBKIT_LOAD_STARTED) {
                       auto* impl = static_cast<Impl*>(data);
                       impl->core.forget_listeners(*impl);
                     }
                     if (event == WEBKIT_LOAD_FINISHED)
                       log_info(std::string("page loaded: ") + webkit_web_view_get_uri(view));
                   }),
                   this);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                                  gpointer) -> gboolean {
                     log_error(std::string("page failed to load: ") + (uri ? uri : "") + ": " +
                               (error ? error->message : ""));
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
        log_error("the page's web process ended; reloading the page");
        webkit_web_view_load_uri(view, kPageUrl);
      }),
      this);
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     impl->press.button = event->button;
                     impl->press.x_root = static_cast<gint>(event->x_root);
                     impl->press.y_root = static_cast<gint>(event->y_root);
                     impl->press.time = event->time;
                     return FALSE;
                   }),
                   this);

  // A new page starts with its Command Center closed, at the narrow width.
  gtk_window_resize(window, kWindowWidth, kWindowHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, kPageUrl);
}

void MainWindow::Impl::release_view() {
  if (!view) return;
  log_info("releasing the page while the window is hidden");
  // The page is gone: nothing listens until a new one asks. Answers still in flight go to a
  // reply object that outlives the view and are dropped there. No handler of ours (the
  // reload on a web process's end among them) runs for the view from here on.
  core.forget_listeners(*this);
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_handlers_disconnect_matched(content, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  // The window holds the view's last reference; with the view go its context, its web and
  // network processes and the page's memory.
  gtk_widget_destroy(GTK_WIDGET(view));
  view = nullptr;
  // The freed heap goes back to the system rather than staying with the process.
  malloc_trim(0);
}

MainWindow::MainWindow(GtkApplication* app, const AssetTable& assets, AgentLink& agent,
                       std::function<void()> on_close)
    : impl_(std::make_unique<Impl>(agent)) {
  impl_->assets = &assets;
  impl_->on_close = std::move(on_close);
  impl_->window = app ? GTK_WINDOW(gtk_application_window_new(app))
                      : GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(impl_->window, "Sorvel Agent");
  // Until the view draws, the window shows the page's colour rather than the theme's.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + kPageBackground + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(impl_->window)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_window_set_default_size(impl_->window, kWindowWidth, kWindowHeight);
  gtk_window_set_role(impl_->window, kLabel);
  // Closing only hides: the agent keeps running in the tray, and the page with its web
  // processes is let go until the window opens again.
  // The first time in a run, the user is told so: a closed window looks like a stopped program.
  g_signal_connect(impl_->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     impl->close();
                     return TRUE;
                   }),
                   impl_.get());

  impl_->build_view();
  gtk_widget_show(GTK_WIDGET(impl_->window));
}

MainWindow::~MainWindow() {
  if (impl_->window) gtk_widget_destroy(GTK_WIDGET(impl_->window));
}

GtkWindow* MainWindow::gtk_window() const {
  return impl_->window;
}

void MainWindow::show_and_focus() {
  impl_->build_view();
  gtk_widget_show(GTK_WIDGET(impl_->window));
  gtk_window_present(impl_->window);
}

void MainWindow::hide() {
  impl_->hide();
}

bool MainWindow::has_page() const {
  return impl_->view != nullptr;
}

bool MainWindow::is_visible() const {
  return gtk_widget_get_visible(GTK_WIDGET(impl_->window));
}

void MainWindow::resize(unsigned width, unsigned height) {
  // GTK rejects sizes below one pixel; the smallest size it takes stands in for them.
  const auto clamp = [](unsigned v) {
    return static_cast<gint>(std::clamp<unsigned>(v, 1, std::numeric_limits<gint16>::max()));
  };
  gtk_window_resize(impl_->window, clamp(width), clamp(height));
}

void MainWindow::minimize() {
  gtk_window_iconify(impl_->window);
}

void MainWindow::deliver_event(const std::string& name, const JsonValue& payload) {
  impl_->core.publish(name, payload);
}

void MainWindow::handle_message(const std::string& json_text, AnswerCallback done) {
  impl_->core.handle_message(*impl_, json_text, std::move(done));
}

void MainWindow::Impl::hide() {
  gtk_widget_hide(GTK_WIDGET(window));
  release_view();
}

void MainWindow::Impl::close() {
  if (on_close) return on_close();
  hide();
  if (!std::exchange(told_still_running, true)) notify_still_running();
}

void MainWindow::Impl::deliver_event(const std::string& name, const JsonValue& payload) {
  if (!view) return;
  auto* label = new std::string(name);
  webkit_web_view_evaluate_javascript(
      view, event_script(name, payload).c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> name(static_cast<std::string*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) {
          // One per event: the relay's traffic would fill the log.
          log_debug("event delivered to the page: " + *name);
          g_object_unref(value);
        } else {
          log_warn("event not delivered to the page: " + *name + ": " +
                   (error ? error->message : ""));
          g_clear_error(&error);
        }
      },
      label);
}

void MainWindow::Impl::run_window_operation(const std::string& op, AnswerCallback done) {
  if (op == "start_dragging") {
    gtk_window_begin_move_drag(window, static_cast<gint>(press.button), press.x_root, press.y_root,
                               press.time);
  } else if (op == "toggle_maximize") {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  }
  done(Answer::success());
}

}  // namespace sorvel::shell
