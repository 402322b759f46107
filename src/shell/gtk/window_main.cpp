// `sorvel-agent-window`: the window `main` in a process of its own, started by `sorvel-agent`
// when the window opens and ended when it closes (window_host.hpp). It reaches the agent only
// through the socket on fd 3.

#include "shell/gtk/main_window.hpp"
#include "shell/gtk/window_icons.hpp"
#include "shell/page/agent_link.hpp"
#include "shell/page/assets.hpp"
#include "shell/page/logging.hpp"
#include "shell/window_process/line_channel.hpp"
#include "shell/window_process/main_thread.hpp"
#include "shell/window_process/window_messages.hpp"
#include "sorvel/identity.hpp"

#include <gtk/gtk.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace sorvel::shell {
namespace {

constexpr int kAgentFd = 3;

// The agent across the socket: commands go out with an id, their answers come back with it.
class AgentAcrossSocket final : public AgentLink {
 public:
  void attach(LineChannel& channel) { channel_ = &channel; }

  void invoke(const std::string& cmd, const nlohmann::json& args, AnswerCallback done) override {
    if (!channel_ || !channel_->is_open()) return done(Answer::failure("the agent is gone"));
    const auto id = next_id_++;
    pending_.emplace(id, std::move(done));
    channel_->send(
        nlohmann::json{{window_msg::kId, id}, {window_msg::kCmd, cmd}, {window_msg::kArgs, args}}
            .dump());
  }
  // The tray's actions stay with the agent's process.
  void open_links(const std::vector<std::string>&) override {}
  void disconnect_all() override {}
  void set_remote_paused(bool) override {}
  std::string service_url() const override { return service_url_; }

  // An answer line; false when it is none.
  bool take_answer(const JsonValue& message) {
    auto id = message.find(window_msg::kId);
    if (id == message.end() || !id->is_number_unsigned()) return false;
    auto it = pending_.find(id->get<std::uint64_t>());
    if (it == pending_.end()) return true;
    auto done = std::move(it->second);
    pending_.erase(it);
    if (auto ok = message.find(window_msg::kOk); ok != message.end())
      done(Answer::success(*ok));
    else
      done(Answer::failure(message.value(window_msg::kError, JsonValue("no answer"))));
    return true;
  }
  void set_service_url(std::string url) { service_url_ = std::move(url); }

 private:
  LineChannel* channel_ = nullptr;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, AnswerCallback> pending_;
  std::string service_url_;
};

int run_window() {
  // Ends with the agent, however the agent ends.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (fcntl(kAgentFd, F_GETFD) < 0) {
    std::fprintf(stderr, "sorvel-agent-window is started by sorvel-agent\n");
    return 2;
  }
  g_set_prgname(std::string(identity::kAppId).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "sorvel-agent-window: no display\n");
    return 1;
  }
  set_window_icons();

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  AgentAcrossSocket agent;
  std::unique_ptr<MainWindow> window;
  bool tray_host = false;
  LineChannel channel(
      kAgentFd,
      [&](std::string line) {
        // Ordered: an event's settings keep their key order on the way to the page.
        auto message = JsonValue::parse(line, nullptr, false);
        if (!message.is_object()) return;
        if (auto event = message.find(window_msg::kEvent);
            event != message.end() && event->is_string()) {
          if (window)
            window->deliver_event(event->get<std::string>(), message[window_msg::kPayload]);
          return;
        }
        if (auto url = message.find(window_msg::kServiceUrl);
            url != message.end() && url->is_string()) {
          agent.set_service_url(url->get<std::string>());
          return;
        }
        if (auto op = message.find(window_msg::kOp); op != message.end() && op->is_string()) {
          if (!window) return;
          if (*op == window_msg::kShow) window->show_and_focus();
          if (*op == window_msg::kMinimize) window->minimize();
          if (*op == window_msg::kResize)
            window->resize(message.value(window_msg::kWidth, 0u),
                           message.value(window_msg::kHeight, 0u));
          return;
        }
        if (auto host = message.find(window_msg::kTrayHost);
            host != message.end() && host->is_boolean()) {
          tray_host = host->get<bool>();
          // The page offers Quit where no tray icon does.
          if (window) window->deliver_event("tray-host", JsonValue({{"present", tray_host}}));
          return;
        }
        if (auto level = message.find(window_msg::kLogLevel); level != message.end()) {
          if (*level == window_msg::kDebug) set_minimum_level(LogLevel::Debug);
          return;
        }
        agent.take_answer(message);
      },
      [&] { g_main_loop_quit(loop); });
  agent.attach(channel);
  // Its lines go to the agent's log (standard output and the log file). Main thread only, as
  // everything in this process that logs.
  forward_log_lines([&channel](std::string line) {
    auto text = nlohmann::json{{window_msg::kLog, std::move(line)}}.dump();
    if (g_main_context_is_owner(g_main_context_default()))
      channel.send(std::move(text));
    else
      run_on_main_thread(
          [&channel, text = std::move(text)]() mutable { channel.send(std::move(text)); });
  });
  window = std::make_unique<MainWindow>(nullptr, page_assets(), agent, [&] {
    // With no tray icon to open it again, closing minimises: the agent keeps relaying and stays
    // in the task bar, where the user can see it and find it.
    if (!tray_host) {
      log_info("no tray host: the window is minimised instead of closed");
      window->minimize();
      return;
    }
    channel.send(nlohmann::json{{window_msg::kClosed, true}}.dump());
    gtk_widget_hide(GTK_WIDGET(window->gtk_window()));
    // The agent ends the link once it has the line; then this process ends.
  });
  g_main_loop_run(loop);
  forward_log_lines({});
  window.reset();
  g_main_loop_unref(loop);
  return 0;
}

}  // namespace
}  // namespace sorvel::shell

int main() {
  return sorvel::shell::run_window();
}
