/*
 * Builds the tray menu and turns clicks on it and on the icon into calls on the window or the
 * TrayActions. The constructor makes one GTK item per kTrayMenu entry; an item's signal leads to
 * on_tray_menu_item, and the indicator's to on_tray_event as a made-up left click. Both signals
 * carry a raw pointer to Impl, where the actions live.
 */
#include "shell/tray.hpp"

#include "shell/logging.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sorvel::shell {

void on_tray_menu_item(std::string_view id, const TrayActions& actions) {
  if (id == "show") {
    if (actions.window) actions.window->show_and_focus();
  } else if (id == "disconnect") {
    if (actions.disconnect) actions.disconnect();
  } else if (id == "quit") {
    if (actions.quit) actions.quit();
  }
}

void on_tray_event(const TrayEvent& event, const TrayActions& actions) {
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
  std::vector<std::pair<std::string, GtkWidget*>> items;
};

Tray::Tray(TrayActions actions, const std::string& icon_path) : impl_(std::make_unique<Impl>()) {
  impl_->actions = std::move(actions);
  impl_->menu = gtk_menu_new();
  // A new GTK widget has a floating reference; sinking it makes it Impl's own, which the
  // destructor drops.
  g_object_ref_sink(impl_->menu);
  for (const auto& entry : kTrayMenu) {
    GtkWidget* item = entry.id.empty()
                          ? gtk_separator_menu_item_new()
                          : gtk_menu_item_new_with_label(std::string(entry.text).c_str());
    if (!entry.id.empty()) {
      auto id = std::string(entry.id);
      impl_->items.emplace_back(id, item);
      // The handler captures nothing, so each item carries its own copy of the id, freed with the
      // item.
      g_object_set_data_full(G_OBJECT(item), "sorvel-item", g_strdup(id.c_str()), g_free);
      g_signal_connect(
          item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "sorvel-item"));
            on_tray_menu_item(id ? id : "", impl->actions);
          }),
          impl_.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
  }
  gtk_widget_show_all(impl_->menu);

  std::filesystem::path icon(icon_path);
  // The library takes an icon name and a folder to search: /a/b/icon.png becomes `icon` and /a/b.
  impl_->indicator = app_indicator_new_with_path("com.sorvel.agent", icon.stem().c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon.parent_path().c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Newer indicator libraries report the host's primary click as "activate"; older ones let
  // the host open the menu instead.
  if (g_signal_lookup("activate", G_OBJECT_TYPE(impl_->indicator)) != 0) {
    // Swapped, so the handler does not depend on the signal's own arguments.
    g_signal_connect_swapped(
        impl_->indicator, "activate", G_CALLBACK(+[](gpointer data) {
          auto* impl = static_cast<Impl*>(data);
          // on_tray_event acts only on a released left button, so the signal is passed on as
          // exactly that.
          on_tray_event({TrayEventKind::Click, MouseButton::Left, ButtonState::Up}, impl->actions);
        }),
        impl_.get());
  }
}

Tray::~Tray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) g_object_unref(impl_->menu);
}

void Tray::activate_item(std::string_view id) {
  // Goes through the item's own signal, so the handler set in the constructor runs. The separator
  // is not in `items`, so an empty or unknown id does nothing.
  for (auto& [item_id, widget] : impl_->items)
    if (item_id == id) gtk_menu_item_activate(GTK_MENU_ITEM(widget));
}

}  // namespace sorvel::shell
