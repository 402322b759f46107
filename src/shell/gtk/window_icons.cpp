/*
 * Decodes the embedded PNG icons and makes them GTK's default icon list, leaving out any size that
 * is missing or fails to decode.
 */
#include "shell/gtk/window_icons.hpp"

#include "shell/page/assets.hpp"

#include <gtk/gtk.h>

namespace sorvel::shell {

void set_window_icons() {
  GList* icons = nullptr;
  for (const char* name : {"/32x32.png", "/128x128.png", "/128x128@2x.png"}) {
    auto bytes = read_asset(icon_assets(), name);
    if (!bytes) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()),
                                bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The loader owns the pixbuf, so the list takes its own reference before the loader is
      // released.
      if (auto* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace sorvel::shell
