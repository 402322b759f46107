// Sleep and wake from logind on the system bus, the network from GIO's monitor.
//
// logind announces PrepareForSleep(true) before a sleep and PrepareForSleep(false) after it. A
// "delay" inhibitor lock (a descriptor from Manager.Inhibit) holds the sleep back until it is
// closed, or until logind's InhibitDelayMaxSec (5 s by default) runs out: the agent closes its
// links, then the descriptor. After the wake the lock is taken again for the next sleep.

#include "core/power_watch.hpp"

#include "core/log.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace sorvel::platform {
namespace {

constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kLoginPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr int kCallTimeoutMs = 5000;  // an Inhibit that logind does not answer

std::string text_of(const GError* error) {
  return error ? error->message : "unknown error";
}

// Everything but `stopped` is touched only on `context` (its thread, or the caller's loop).
struct Watch {
  PowerHandlers handlers;
  GMainContext* context = nullptr;
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint sleep_signal = 0;
  gulong closed_signal = 0;
  guint login_watch = 0;
  GNetworkMonitor* monitor = nullptr;
  gulong network_signal = 0;
  int lock = -1;        // the inhibitor's descriptor while held
  unsigned sleeps = 0;  // counts PrepareForSleep signals: a late `done` finds its own sleep gone
  bool inhibiting = false;  // an Inhibit call is under way
  bool told = false;        // the log has said what is missing
  int pending = 0;          // callbacks GLib still holds a reference for
  std::atomic<bool> stopped{false};

  ~Watch() {
    g_object_unref(cancel);
    g_main_context_unref(context);
  }
};
using WatchPtr = std::shared_ptr<Watch>;

// A reference to the watch handed to GLib as user data; freed by the callback that takes it.
struct Hold {
  explicit Hold(WatchPtr w) : watch(std::move(w)) { ++watch->pending; }
  ~Hold() { --watch->pending; }
  WatchPtr watch;
};
void free_hold(gpointer data) {
  delete static_cast<Hold*>(data);
}

void say_once(Watch& w, const std::string& line) {
  if (w.told) return;
  w.told = true;
  log::info(line);
}

void release_lock(Watch& w) {
  if (w.lock < 0) return;
  ::close(w.lock);
  w.lock = -1;
}

void on_inhibit(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Hold> hold(static_cast<Hold*>(data));
  Watch& w = *hold->watch;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds,
                                                                    result, &error);
  w.inhibiting = false;
  if (!reply) {
    if (!w.stopped && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      say_once(w, "[Power] no sleep lock from the login manager (" + text_of(error) +
                      "): the links are not closed before a sleep");
    }
    g_clear_error(&error);
    return;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) {
    say_once(w,
             "[Power] the login manager's sleep lock came without a descriptor: " + text_of(error));
    g_clear_error(&error);
    return;
  }
  if (w.stopped || w.lock >= 0) {
    ::close(fd);
    return;
  }
  w.lock = fd;
}

void take_lock(const WatchPtr& w) {
  if (w->stopped || !w->bus || w->lock >= 0 || w->inhibiting) return;
  w->inhibiting = true;
  g_dbus_connection_call_with_unix_fd_list(
      w->bus, kLogin, kLoginPath, kManager, "Inhibit",
      g_variant_new("(ssss)", "sleep", "Sorvel Agent",
                    "Closes the links to OBS and the Sorvel service before a sleep", "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, w->cancel, on_inhibit,
      new Hold(w));
}

// The links are closed: the sleep may go on. Runs on the watch's context.
gboolean on_sleep_done(gpointer data) {
  auto* done = static_cast<std::pair<std::weak_ptr<Watch>, unsigned>*>(data);
  if (auto w = done->first.lock(); w && !w->stopped && w->sleeps == done->second) {
    release_lock(*w);
  }
  return G_SOURCE_REMOVE;
}

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  const WatchPtr& w = static_cast<Hold*>(data)->watch;
  if (w->stopped || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going = FALSE;
  g_variant_get(parameters, "(b)", &going);
  const unsigned sleep = ++w->sleeps;
  if (going) {
    if (!w->handlers.before_sleep) return release_lock(*w);
    std::weak_ptr<Watch> weak = w;
    // Called from any thread, maybe after the watch is gone: only a weak reference crosses.
    w->handlers.before_sleep([weak, sleep] {
      auto alive = weak.lock();
      if (!alive || alive->stopped) return;
      g_main_context_invoke_full(
          alive->context, G_PRIORITY_DEFAULT, on_sleep_done,
          new std::pair<std::weak_ptr<Watch>, unsigned>(weak, sleep),
          [](gpointer p) { delete static_cast<std::pair<std::weak_ptr<Watch>, unsigned>*>(p); });
    });
    return;
  }
  // Awake. A lock still held belongs to the sleep that is over.
  release_lock(*w);
  if (w->handlers.resumed) w->handlers.resumed();
  take_lock(w);
}

void on_bus_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  Watch& w = *static_cast<Hold*>(data)->watch;
  if (w.stopped) return;
  log::info("[Power] the system bus closed (" + text_of(error) + "): sleep is no longer watched");
  release_lock(w);
}

// At start when logind runs, and again after it restarted: its locks went with the old one.
void on_login_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  const WatchPtr& w = static_cast<Hold*>(data)->watch;
  release_lock(*w);
  take_lock(w);
}

void on_login_vanished(GDBusConnection*, const gchar*, gpointer data) {
  Watch& w = *static_cast<Hold*>(data)->watch;
  if (w.stopped) return;
  release_lock(w);
  say_once(w,
           "[Power] no login manager on the system bus: the links are not closed before a "
           "sleep nor woken after it");
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Hold> hold(static_cast<Hold*>(data));
  const WatchPtr& w = hold->watch;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
  if (!bus) {
    if (!w->stopped && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      say_once(*w, "[Power] no system bus (" + text_of(error) +
                       "): the links are not closed before a sleep nor woken after it");
    }
    g_clear_error(&error);
    return;
  }
  if (w->stopped) {
    g_object_unref(bus);
    return;
  }
  w->bus = bus;
  w->sleep_signal = g_dbus_connection_signal_subscribe(
      bus, kLogin, kManager, "PrepareForSleep", kLoginPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_prepare_for_sleep, new Hold(w), free_hold);
  w->closed_signal = g_signal_connect_data(
      bus, "closed", G_CALLBACK(on_bus_closed), new Hold(w),
      [](gpointer p, GClosure*) { free_hold(p); }, GConnectFlags(0));
  w->login_watch =
      g_bus_watch_name_on_connection(bus, kLogin, G_BUS_NAME_WATCHER_FLAGS_NONE, on_login_appeared,
                                     on_login_vanished, new Hold(w), free_hold);
}

void on_network(GNetworkMonitor*, gboolean available, gpointer data) {
  Watch& w = *static_cast<Hold*>(data)->watch;
  if (!w.stopped && w.handlers.network_changed) w.handlers.network_changed(available);
}

// Runs on the watch's context.
void start(const WatchPtr& w, bool sleep) {
  if (w->handlers.network_changed) {
    w->monitor = G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()));
    w->network_signal = g_signal_connect_data(
        w->monitor, "network-changed", G_CALLBACK(on_network), new Hold(w),
        [](gpointer p, GClosure*) { free_hold(p); }, GConnectFlags(0));
  }
  if (!sleep) return;
  // The address as GIO finds it: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket. A
  // connection of our own: GIO's shared one would end the process if the bus went away.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, w->cancel, &error);
  if (!address) {
    say_once(*w, "[Power] no system bus (" + text_of(error) +
                     "): the links are not closed before a sleep nor woken after it");
    g_clear_error(&error);
    return;
  }
  g_dbus_connection_new_for_address(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, w->cancel, on_bus, new Hold(w));
  g_free(address);
}

// Runs on the watch's context. Callbacks already queued find `stopped` and do nothing.
void stop(const WatchPtr& w) {
  w->stopped = true;
  g_cancellable_cancel(w->cancel);
  if (w->network_signal) g_signal_handler_disconnect(w->monitor, w->network_signal);
  if (w->monitor) g_object_unref(w->monitor);
  if (w->bus) {
    if (w->login_watch) g_bus_unwatch_name(w->login_watch);
    if (w->sleep_signal) g_dbus_connection_signal_unsubscribe(w->bus, w->sleep_signal);
    if (w->closed_signal) g_signal_handler_disconnect(w->bus, w->closed_signal);
    g_dbus_connection_close(w->bus, nullptr, nullptr, nullptr);
    g_object_unref(w->bus);
    w->bus = nullptr;
  }
  release_lock(*w);
}

template <class F>
void run_on(GMainContext* context, F fn) {
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer p) {
        (*static_cast<F*>(p))();
        return gboolean(G_SOURCE_REMOVE);
      },
      new F(std::move(fn)), [](gpointer p) { delete static_cast<F*>(p); });
}

class LinuxPowerWatch final : public PowerWatch {
 public:
  LinuxPowerWatch(PowerHandlers handlers, PowerWatchOptions options) : watch_(new Watch) {
    watch_->handlers = std::move(handlers);
    if (!options.own_thread) {
      watch_->context = g_main_context_ref_thread_default();
      start(watch_, options.sleep);
      return;
    }
    watch_->context = g_main_context_new();
    // Returns once the handlers are connected: a change right after this is not missed.
    std::promise<void> started;
    auto connected = started.get_future();
    thread_ = std::thread([w = watch_, sleep = options.sleep, &started] {
      g_main_context_push_thread_default(w->context);
      start(w, sleep);
      started.set_value();
      // After stop: on until GLib has handed back every reference it held.
      while (!(w->stopped && w->pending == 0)) g_main_context_iteration(w->context, TRUE);
      g_main_context_pop_thread_default(w->context);
    });
    connected.wait();
  }

  ~LinuxPowerWatch() override {
    if (!thread_.joinable()) {
      stop(watch_);
      return;
    }
    run_on(watch_->context, [w = watch_] { stop(w); });
    thread_.join();
  }

 private:
  WatchPtr watch_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PowerWatch> watch_power(PowerHandlers handlers, PowerWatchOptions options) {
  return std::make_unique<LinuxPowerWatch>(std::move(handlers), options);
}

}  // namespace sorvel::platform
