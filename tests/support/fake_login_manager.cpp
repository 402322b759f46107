#include "support/fake_login_manager.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace sorvel::test {
namespace {

constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)";

std::string message_of(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

struct FakeLoginManager::State {
  std::filesystem::path dir;
  pid_t daemon = -1;
  std::string address;
  std::optional<std::string> previous_env;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object = 0;

  mutable std::mutex mutex;
  std::vector<Inhibit> inhibits;
  std::vector<int> read_ends;  // one per lock handed out

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(method, "Inhibit") != 0) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
      return;
    }
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "pipe");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    const gint index = g_unix_fd_list_append(list, fds[1], nullptr);  // a copy of its own
    ::close(fds[1]);
    {
      std::lock_guard lock(self->mutex);
      self->inhibits.push_back({what, who, why, mode});
      self->read_ends.push_back(fds[0]);
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                            list);
    g_object_unref(list);
  }

  void serve(std::promise<std::string>& ready) {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) return ready.set_value("connect: " + message_of(error));
    node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) return ready.set_value("introspection: " + message_of(error));
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0],
                                               &vtable, this, nullptr, &error);
    if (!object) return ready.set_value("register: " + message_of(error));
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!owned) return ready.set_value("RequestName: " + message_of(error));
    g_variant_unref(owned);
    ready.set_value("");
    g_main_loop_run(loop);
    g_dbus_connection_unregister_object(bus, object);
    g_main_context_pop_thread_default(context);
  }
};

FakeLoginManager::FakeLoginManager(bool serve) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  char name[] = "/tmp/sorvel-logind-XXXXXX";
  if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp");
  s.dir = name;
  const auto socket = s.dir / "bus";
  s.address = "unix:path=" + socket.string();
  std::ofstream(s.dir / "bus.conf")
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)"
      << s.address << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  const std::string config = "--config-file=" + (s.dir / "bus.conf").string();
  s.daemon = ::fork();
  if (s.daemon == 0) {
    // Its complaints (no higher descriptor limit as root in a container) are not the test's.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", config.c_str(), nullptr);
    ::_exit(127);
  }
  if (s.daemon < 0) throw std::runtime_error("fork");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(socket)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no dbus-daemon");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) s.previous_env = previous;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", s.address.c_str(), 1);
  if (serve) serve_login1();
}

void FakeLoginManager::serve_login1() {
  auto& s = *state_;
  if (s.thread.joinable()) return;
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  std::promise<std::string> ready;
  auto started = ready.get_future();
  s.thread = std::thread([&s, &ready] { s.serve(ready); });
  if (auto error = started.get(); !error.empty()) {
    g_main_loop_quit(s.loop);
    s.thread.join();
    throw std::runtime_error("fake login manager: " + error);
  }
}

FakeLoginManager::~FakeLoginManager() {
  auto& s = *state_;
  if (s.thread.joinable()) {
    g_main_loop_quit(s.loop);
    s.thread.join();
  }
  if (s.bus) {
    g_dbus_connection_close_sync(s.bus, nullptr, nullptr);
    g_object_unref(s.bus);
  }
  if (s.node) g_dbus_node_info_unref(s.node);
  if (s.loop) g_main_loop_unref(s.loop);
  if (s.context) g_main_context_unref(s.context);
  if (s.daemon > 0) {
    ::kill(s.daemon, SIGTERM);
    ::waitpid(s.daemon, nullptr, 0);
  }
  for (int fd : s.read_ends) ::close(fd);
  if (s.previous_env) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", s.previous_env->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

const std::string& FakeLoginManager::address() const {
  return state_->address;
}

std::vector<FakeLoginManager::Inhibit> FakeLoginManager::inhibits() const {
  std::lock_guard lock(state_->mutex);
  return state_->inhibits;
}

int FakeLoginManager::held() const {
  std::lock_guard lock(state_->mutex);
  int count = 0;
  for (int fd : state_->read_ends) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP)) ++count;
  }
  return count;
}

bool FakeLoginManager::wait_held(int count, std::size_t taken,
                                 std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (held() == count && inhibits().size() >= taken) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FakeLoginManager::prepare_for_sleep(bool going) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(state_->bus, nullptr, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "PrepareForSleep",
                                     g_variant_new("(b)", going), &error)) {
    throw std::runtime_error("PrepareForSleep: " + message_of(error));
  }
  g_dbus_connection_flush_sync(state_->bus, nullptr, nullptr);
}

}  // namespace sorvel::test
