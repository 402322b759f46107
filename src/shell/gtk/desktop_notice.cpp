/*
 * Sends desktop notices over the session bus without blocking the caller. Two asynchronous steps
 * follow each other, getting the bus and then calling the notification server, and a failure in
 * either is only logged. The callbacks need the caller's GLib main context to keep running.
 */
#include "shell/page/logging.hpp"
#include "shell/page/window_control.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace sorvel::shell {
namespace {

// A desktop notification through the notification server of the session (the freedesktop
// interface every desktop implements). None there, or none answering within the bound: only logged.
void notify_desktop(const char* summary, const char* body) {
  // Owns copies of both texts, since the caller's pointers may be gone when the bus arrives.
  struct Notice {
    std::string summary, body;
  };
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        // Takes ownership back from the callback data, so the early return frees the notice too.
        std::unique_ptr<Notice> notice(static_cast<Notice*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
          log_info(std::string("no desktop notification: ") + (error ? error->message : "no bus"));
          g_clear_error(&error);
          return;
        }
        // Building the variant copies the texts, so the notice may be freed when this callback
        // returns. The 0 replaces no earlier notice, the -1 leaves the expiry to the server, and
        // the call gives up after 5000 ms.
        g_dbus_connection_call(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            g_variant_new("(susssasa{sv}i)", "Sorvel Agent", 0u, "", notice->summary.c_str(),
                          notice->body.c_str(), nullptr, nullptr, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer) {
              GError* error = nullptr;
              GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
              if (reply) {
                g_variant_unref(reply);
              } else {
                log_info(std::string("no desktop notification: ") +
                         (error ? error->message : "no answer"));
                g_clear_error(&error);
              }
            },
            nullptr);
        // Drops only this function's reference; the pending call holds its own.
        g_object_unref(bus);
      },
      new Notice{summary, body});
}

}  // namespace

void notify_desktop_notice(const char* summary, const char* body) {
  notify_desktop(summary, body);
}

void notify_still_running() {
  notify_desktop(kStillRunningSummary, kStillRunningBody);
}

}  // namespace sorvel::shell
