/*
 * Shows the agent's state as an indicator icon with a GTK menu, and turns menu activations and
 * clicks into calls on the given actions. The link and pause flags live in Tray::Impl; show_links
 * and show_paused change them and then call show_state, which derives icon and title from all
 * three. The GTK signals and the bus-name watch hold a raw pointer to that Impl, so it must
 * outlive them. Badge drawing stands apart and only writes PNG files.
 */
#include "shell/gtk/tray.hpp"

#include "shell/page/logging.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvel::shell {

void on_tray_menu_item(std::string_view id, const TrayActions& actions, bool checked) {
  if (id == "show") {
    if (actions.window) actions.window->show_and_focus();
  } else if (id == "disconnect") {
    // Each action is tested first, since calling an empty std::function throws.
    if (actions.disconnect) actions.disconnect();
  } else if (id == "pause") {
    if (actions.pause) actions.pause(checked);
  } else if (id == "quit") {
    if (actions.quit) actions.quit();
  }
}

namespace {

enum class Badge { pause, down };

// A disc over the lower right third with its sign: readable at 16 px.
bool write_badged_icon(const std::string& from, const std::string& to, Badge badge) {
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(from.c_str(), nullptr);
  if (!icon) return false;
  const int w = gdk_pixbuf_get_width(icon);
  const int h = gdk_pixbuf_get_height(icon);
  // The surface takes the icon's own pixel size, and the shapes below are fractions of it, so one
  // drawing fits every resolution.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_pixbuf(cr, icon, 0, 0);
  cairo_paint(cr);
  // For a 32x32 icon r is 7.68 and cx and cy are 23.68, so the disc spans 16 to 31.36 and keeps a
  // 0.64 px margin to the right and bottom edges.
  const double r = std::min(w, h) * 0.24;
  const double cx = w - r - w * 0.02;
  const double cy = h - r - h * 0.02;
  cairo_arc(cr, cx, cy, r, 0, 2 * G_PI);
  if (badge == Badge::pause) {
    cairo_set_source_rgb(cr, 0.96, 0.62, 0.04);  // amber
  } else {
    cairo_set_source_rgb(cr, 0.90, 0.20, 0.22);  // red
  }
  // Keeps the circle's path after filling, so that the stroke below outlines the same disc; a
  // plain fill would clear it.
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0.05, 0.05, 0.10);
  cairo_set_line_width(cr, r * 0.12);
  cairo_stroke(cr);
  if (badge == Badge::pause) {
    // Two dark bars.
    const double bar_w = r * 0.28;
    const double bar_h = r * 1.0;
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.10);
    // The bars run from -1.5 to -0.5 and from 0.5 to 1.5 bar widths around cx, which leaves a gap
    // of one bar width in the centre.
    cairo_rectangle(cr, cx - bar_w * 1.5, cy - bar_h / 2, bar_w, bar_h);
    cairo_rectangle(cr, cx + bar_w * 0.5, cy - bar_h / 2, bar_w, bar_h);
  } else {
    // One white bar across: no entry.
    const double bar_w = r * 1.2;
    const double bar_h = r * 0.34;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, cx - bar_w / 2, cy - bar_h / 2, bar_w, bar_h);
  }
  cairo_fill(cr);
  cairo_destroy(cr);
  const bool written = cairo_surface_write_to_png(surface, to.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  g_object_unref(icon);
  return written;
}

}  // namespace

bool write_paused_icon(const std::string& from, const std::string& to) {
  return write_badged_icon(from, to, Badge::pause);
}

bool write_down_icon(const std::string& from, const std::string& to) {
  return write_badged_icon(from, to, Badge::down);
}

void on_tray_event(const TrayEvent& event, const TrayActions& actions) {
  // The window toggles on release only, so one click, a press and a release, does not toggle it
  // twice.
  if (event.kind != TrayEventKind::Click || event.button != MouseButton::Left ||
      event.state != ButtonState::Up || !actions.window)
    return;
  if (actions.window->is_visible())
    actions.window->hide();
  else
    actions.window->show_and_focus();
}

struct Tray::Impl {
  TrayActions actions;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Items with an id only, without separators. The widgets are borrowed: the menu owns them.
  std::vector<std::pair<std::string, GtkWidget*>> items;
  GtkWidget* pause_item = nullptr;
  // Kept so that show_paused can block this one handler while it moves the mark.
  gulong pause_handler = 0;
  std::string icon;
  std::string paused_icon;
  std::string down_icon;
  bool obs_connected = false;
  bool relay_connected = false;
  bool paused = false;
  bool host = false;
  guint host_watch = 0;

  void set_host(bool present) {
    host = present;
    log_info(present ? "a tray host shows the icon" : "no tray host: the icon is not shown");
    if (actions.host_changed) actions.host_changed(present);
  }

  // Must run after any change to the three flags, since the indicator keeps its last icon and
  // title until then.
  void show_state() {
    const bool paused_now = paused;
    const TrayState state = tray_state(obs_connected, relay_connected, paused_now);
    const std::string& name = state == TrayState::paused ? paused_icon
                              : state == TrayState::down ? down_icon
                                                         : icon;
    const std::string title = tray_title(obs_connected, relay_connected, paused_now);
    app_indicator_set_icon_full(indicator, name.c_str(), title.c_str());
    app_indicator_set_title(indicator, title.c_str());
  }
};

Tray::Tray(TrayActions actions, const std::string& icon_path, const std::string& paused_icon_path,
           const std::string& down_icon_path)
    : impl_(std::make_unique<Impl>()) {
  impl_->actions = std::move(actions);
  impl_->menu = gtk_menu_new();
  // A new widget has a floating reference; sinking it makes this object an owner, which the unref
  // in the destructor balances.
  g_object_ref_sink(impl_->menu);
  for (const auto& entry : kTrayMenu) {
    const std::string text(entry.text);
    // An empty id marks a separator, which gets no handler.
    GtkWidget* item = entry.id.empty()  ? gtk_separator_menu_item_new()
                      : entry.is_switch ? gtk_check_menu_item_new_with_label(text.c_str())
                                        : gtk_menu_item_new_with_label(text.c_str());
    if (!entry.id.empty()) {
      auto id = std::string(entry.id);
      impl_->items.emplace_back(id, item);
      // The item owns this copy of the id and frees it with itself; the local string is gone by
      // the time the handler reads it.
      g_object_set_data_full(G_OBJECT(item), "sorvel-item", g_strdup(id.c_str()), g_free);
      // A check item has toggled its mark by the time "activate" runs.
      const gulong handler = g_signal_connect(
          item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "sorvel-item"));
            const bool checked = GTK_IS_CHECK_MENU_ITEM(item) &&
                                 gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
            on_tray_menu_item(id ? id : "", impl->actions, checked);
          }),
          impl_.get());
      if (id == "pause") {
        impl_->pause_item = item;
        impl_->pause_handler = handler;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
  }
  gtk_widget_show_all(impl_->menu);

  std::filesystem::path icon(icon_path);
  // The indicator takes an icon name and a search folder, not a file: "/a/icons/app.png" becomes
  // the name "app" in "/a/icons".
  impl_->icon = icon.stem().string();
  const auto stem_or_icon = [&](const std::string& path) {
    return path.empty() ? impl_->icon : std::filesystem::path(path).stem().string();
  };
  impl_->paused_icon = stem_or_icon(paused_icon_path);
  impl_->down_icon = stem_or_icon(down_icon_path);
  impl_->indicator = app_indicator_new_with_path("com.sorvel.agent", impl_->icon.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon.parent_path().c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  // Set before the status turns active, so that the icon already matches the state when it first
  // appears.
  impl_->show_state();
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Newer indicator libraries report the host's primary click as "activate"; older ones let
  // the host open the menu instead.
  if (g_signal_lookup("activate", G_OBJECT_TYPE(impl_->indicator)) != 0) {
    // Swapped, so the handler does not depend on the signal's own arguments.
    g_signal_connect_swapped(
        impl_->indicator, "activate", G_CALLBACK(+[](gpointer data) {
          // A left release is made up here, because that is the one event on_tray_event accepts.
          auto* impl = static_cast<Impl*>(data);
          on_tray_event({TrayEventKind::Click, MouseButton::Left, ButtonState::Up}, impl->actions);
        }),
        impl_.get());
  }
  // Without a host the icon is invisible: the window must then stay reachable (window_host).
  impl_->host_watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->set_host(true);
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        // Also runs at the start when nobody owns the name, so host_changed hears of a missing
        // host too.
        static_cast<Impl*>(data)->set_host(false);
      },
      impl_.get(), nullptr);
}

Tray::~Tray() {
  // Stopped first, so that no host change reaches Impl once it is freed.
  if (impl_->host_watch) g_bus_unwatch_name(impl_->host_watch);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) g_object_unref(impl_->menu);
}

void Tray::activate_item(std::string_view id) {
  // Activating a check item also flips its mark, so "pause" on an unchecked switch calls the pause
  // action with true.
  for (auto& [item_id, widget] : impl_->items)
    if (item_id == id) gtk_menu_item_activate(GTK_MENU_ITEM(widget));
}

void Tray::show_paused(bool paused) {
  if (impl_->pause_item) {
    // Setting a different mark emits "activate", which would run the pause action again for a
    // change that has already happened. Setting the same mark emits nothing.
    g_signal_handler_block(impl_->pause_item, impl_->pause_handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(impl_->pause_item), paused);
    g_signal_handler_unblock(impl_->pause_item, impl_->pause_handler);
  }
  impl_->paused = paused;
  impl_->show_state();
}

void Tray::show_links(bool obs_connected, bool relay_connected) {
  impl_->obs_connected = obs_connected;
  impl_->relay_connected = relay_connected;
  impl_->show_state();
}

std::string Tray::title() const {
  const char* title = app_indicator_get_title(impl_->indicator);
  return title ? title : "";
}

bool Tray::has_host() const {
  // False until the bus has first answered.
  return impl_->host;
}

bool Tray::pause_checked() const {
  return impl_->pause_item &&
         gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(impl_->pause_item));
}

std::string Tray::icon_name() const {
  // This is the name without folder or extension, as show_state set it.
  const char* name = app_indicator_get_icon(impl_->indicator);
  return name ? name : "";
}

}  // namespace sorvel::shell
