/*
 * Runs the window as a separate process and stands in for it in the agent. show_and_focus starts
 * the program with one end of a socket pair, hide closes the agent's end, and an open LineChannel
 * is what counts as visible. Events go out as lines, and the states among them are kept in
 * `states`, which outlives each process, so that start can bring a new window up to date. Commands
 * come back through on_line to the agent, whose answers return by way of the main thread.
 */
#include "shell/window_process/window_host.hpp"

#include "core/log.hpp"
#include "shell/page/logging.hpp"
#include "shell/window_process/line_channel.hpp"
#include "shell/window_process/main_thread.hpp"
#include "shell/window_process/window_messages.hpp"

#include <gio/gio.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace sorvel::shell {

// Callbacks hold only weak references to this, so one that arrives after the host is gone does
// nothing.
struct WindowHost::Impl : std::enable_shared_from_this<Impl> {
  AgentLink* agent = nullptr;
  std::string program;
  StateCache states;
  std::unique_ptr<LineChannel> channel;
  GSubprocess* process = nullptr;
  bool told_still_running = false;
  bool tray_host = false;

  bool running() const { return channel && channel->is_open(); }

  void send(const nlohmann::json& message) {
    if (running()) channel->send(message.dump());
  }

  void send_event(const std::string& name, const JsonValue& payload) {
    if (!running()) return;
    // Ordered JSON, written as it is: the settings' key order reaches the page unchanged.
    channel->send(window_msg::event_line(nlohmann::json(name).dump(), payload.dump()));
  }

  void start() {
    int fds[2];
    // Close-on-exec keeps other programs started by the agent from inheriting an end; a stray copy
    // would hide the close from the peer.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      log_error("cannot start the window: no socket pair");
      return;
    }
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_take_fd(launcher, fds[1], 3);
    GError* error = nullptr;
    const char* argv[] = {program.c_str(), nullptr};
    process = g_subprocess_launcher_spawnv(launcher, argv, &error);
    // The launcher owns fds[1], so this also closes the agent's copy. With that copy open, the
    // channel would not see the end of the stream when the window process dies. After a failed
    // start only fds[0] is left to close.
    g_object_unref(launcher);
    if (!process) {
      log_error("cannot start the window: " + program + ": " + (error ? error->message : ""));
      g_clear_error(&error);
      ::close(fds[0]);
      return;
    }
    std::weak_ptr<Impl> weak = shared_from_this();
    // Replacing the channel destroys the old one, so start must not run inside one of its
    // handlers.
    channel = std::make_unique<LineChannel>(
        fds[0],
        [weak](std::string line) {
          if (auto self = weak.lock()) self->on_line(line);
        },
        [weak] {
          if (auto self = weak.lock()) self->on_closed();
        });
    // Reaped when it ends (with a reference of its own); its end is also seen as the channel's.
    g_subprocess_wait_async(
        G_SUBPROCESS(g_object_ref(process)), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
          g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
          g_object_unref(source);
        },
        nullptr);
    // The window process logs at the agent's level.
    if (minimum_level() == LogLevel::Debug) send({{window_msg::kLogLevel, window_msg::kDebug}});
    send({{window_msg::kServiceUrl, agent->service_url()}});
    send({{window_msg::kTrayHost, tray_host}});
    // The new process has seen no earlier event; waits are sent as what is left of them now.
    for (const auto& [name, payload] : states.all()) send_event(name, payload);
  }

  void stop() {
    // Its end of the socket sees the close and the process ends itself.
    if (channel) channel->close();
    // close() does not call on_closed, so the process is released here. on_line calls stop from
    // the channel's own handler, so the channel must be closed here, not destroyed.
    release_process();
  }

  void release_process() {
    if (process) g_object_unref(std::exchange(process, nullptr));
  }

  void on_closed() {
    log_info("the window process ended");
    release_process();
  }

  void on_line(const std::string& line) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object()) {
      log_warn("the window process sent a line that is not a JSON object");
      return;
    }
    if (auto log = message.find(window_msg::kLog); log != message.end() && log->is_string()) {
      sorvel::log::info(log->get<std::string>());
      return;
    }
    if (message.contains(window_msg::kClosed)) {
      // The user closed the window: the process ends, the agent stays in the tray.
      log_info("the window was closed; its process ends");
      stop();
      if (!std::exchange(told_still_running, true)) notify_still_running();
      return;
    }
    auto id = message.find(window_msg::kId);
    auto cmd = message.find(window_msg::kCmd);
    if (id == message.end() || cmd == message.end() || !cmd->is_string()) return;
    auto args = message.value(window_msg::kArgs, nlohmann::json::object());
    std::weak_ptr<Impl> weak = shared_from_this();
    // The answer goes to the window that asked, never to a later one.
    LineChannel* asked = channel.get();
    agent->invoke(cmd->get<std::string>(), args, [weak, asked, id = *id](Answer answer) mutable {
      // LineChannel works on the main thread only, whichever thread the answer comes from.
      run_on_main_thread([weak, asked, id, answer = std::move(answer)] {
        auto self = weak.lock();
        if (!self || self->channel.get() != asked || !self->running()) return;
        self->channel->send(window_msg::answer_line(id.dump(), answer.ok, answer.value.dump()));
      });
    });
  }
};

WindowHost::WindowHost(AgentLink& agent, std::string program) : impl_(std::make_shared<Impl>()) {
  impl_->agent = &agent;
  impl_->program = std::move(program);
}

WindowHost::~WindowHost() {
  impl_->stop();
}

void WindowHost::show_and_focus() {
  if (impl_->running()) return impl_->send({{window_msg::kOp, window_msg::kShow}});
  impl_->start();
}

// Ends the link instead of hiding a live window; the next show starts a new process from the kept
// states.
void WindowHost::hide() {
  impl_->stop();
}

bool WindowHost::is_visible() const {
  return impl_->running();
}

void WindowHost::deliver_event(const std::string& name, const JsonValue& payload) {
  impl_->states.keep(name, payload);
  // The page's HTTP scope follows the configured service, which the window asks for here.
  if (name == "settings-updated")
    impl_->send({{window_msg::kServiceUrl, impl_->agent->service_url()}});
  // For settings-updated the address went first on the same channel, so the window reads it before
  // the event.
  impl_->send_event(name, payload);
}

void WindowHost::resize(unsigned width, unsigned height) {
  impl_->send({{window_msg::kOp, window_msg::kResize},
               {window_msg::kWidth, width},
               {window_msg::kHeight, height}});
}

void WindowHost::minimize() {
  impl_->send({{window_msg::kOp, window_msg::kMinimize}});
}

void WindowHost::set_tray_host(bool present) {
  impl_->tray_host = present;
  impl_->send({{window_msg::kTrayHost, present}});
}

int WindowHost::process_id() const {
  if (!impl_->running() || !impl_->process) return 0;
  // Null once the process has ended, which gives 0 as for no window.
  const char* id = g_subprocess_get_identifier(impl_->process);
  return id ? std::atoi(id) : 0;
}

std::string window_program_beside_self() {
  std::error_code ec;
  // The link names the running binary whatever the working directory. If it cannot be read, the
  // path is empty and the bare program name is returned.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / kWindowProgram).string();
}

}  // namespace sorvel::shell
