#pragma once
// Adapts the agent (app::Agent) to every page transport (the GTK window, the browser page on
// loopback): setup with the window's event sink and hooks, the two window commands added to the
// agent's one command table, and the AgentLink that the window core drives. No GTK here.

#include "app/agent.hpp"
#include "shell/page/agent_link.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvel::shell {

struct WindowHooks {
  // Delivers an agent event to the page; called on the emitting thread.
  std::function<void(const std::string& name, const JsonValue& payload)> emit;
  // Shows and focuses the window `main`; callable from any thread.
  std::function<void()> show_and_focus;
  // Window commands, run through on_main. The window system gives no answer to them, so they
  // cannot fail. Without them (a page with no window of its own) the commands check their
  // arguments and answer null.
  std::function<void(unsigned width, unsigned height)> resize;
  std::function<void()> minimize;
  // Ends the agent (the page's Quit, where no tray icon offers one); callable from any thread.
  // Without it there is no `quit` command from here (the headless agent has its own).
  std::function<void()> quit;
  // Runs work on the window's thread (the GTK main thread); without it, work runs at once.
  using Post = std::function<void(std::function<void()>)>;
  Post on_main;
};

// Adds `resize_window` and `minimize_window` to the command table: the core's argument
// checks, then the window operation on the main thread, answered from the runtime. With a quit
// hook, `quit` too: answered null, then the agent ends.
void register_window_commands(app::CommandTable& table, const WindowHooks& hooks);

// The bridge's view of the agent. A page's server may start before the agent is set up (so
// that it sees the first events): until attach() every command fails with "the agent is
// starting" and the rest does nothing.
class AppAgentLink final : public AgentLink {
 public:
  AppAgentLink() = default;
  explicit AppAgentLink(std::unique_ptr<app::Agent> agent) : owned_(std::move(agent)) {
    agent_.store(owned_.get());
  }
  void attach(app::Agent& agent) { agent_.store(&agent); }

  void invoke(const std::string& cmd, const nlohmann::json& args, AnswerCallback done) override;
  void open_links(const std::vector<std::string>& urls) override;
  void disconnect_all() override;
  void set_remote_paused(bool paused) override;
  std::string service_url() const override;

 private:
  std::unique_ptr<app::Agent> owned_;
  std::atomic<app::Agent*> agent_{nullptr};
};

// The bridge's view of a set-up agent, which it owns.
std::unique_ptr<AgentLink> link_agent(std::unique_ptr<app::Agent> agent);

// Options for `setup` wired to the shell's hooks (data folder and credential store default to
// the user's).
app::SetupOptions setup_options(const WindowHooks& hooks);

}  // namespace sorvel::shell
