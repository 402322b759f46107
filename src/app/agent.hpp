#pragma once
// The agent without its window: what setup builds and both bridges drive.

#include "app/commands.hpp"
#include "app/power.hpp"
#include "core/app_state.hpp"
#include "core/auth_link.hpp"
#include "core/credential_store.hpp"
#include "core/events.hpp"
#include "core/ordered_worker.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/status.hpp"
#include "net/http_client.hpp"
#include "obs_client/obs_settings.hpp"
#include "relay_client/relay_machine.hpp"
#include "remote/guard.hpp"
#include "session/keeper.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::app {

// What the desktop shell (or the headless runner) gives the agent.
struct AgentHooks {
  // Shows the window and gives it the focus; failures ignored. Empty: no window (headless).
  // Called from runtime or worker threads: the shell moves the work to its own thread.
  std::function<void()> show_and_focus;
  // Receives every event the agent emits, on the emitting thread. Registered before any task
  // starts, so nothing is missed.
  EventBus::Sink event_sink;
};

struct SetupOptions {
  std::optional<std::filesystem::path> data_dir;      // default: platform::data_dir()
  std::optional<std::filesystem::path> api_key_file;  // default: the installation's key
  std::shared_ptr<CredentialStore> credentials;       // default: the system's credential store
  SignInLinks::Now clock;                             // default: the steady clock
  remote::RemoteControl::Now wall_clock;              // default: the system clock
  std::chrono::steady_clock::duration switch_bound = remote::RemoteControl::kSwitchBound;
  net::HttpOptions profile_http;             // the sign-in link's account check
  std::optional<obs::ObsSearch> obs_search;  // default: the platform's OBS folders
  session::RenewalTiming renewal;            // how the session is kept alive
  std::chrono::milliseconds sleep_close_bound = kSleepCloseBound;  // prepare_for_sleep's bound
  relay::RelayTiming relay_timing;                                 // the relay's back-off
  AgentHooks hooks;
};

class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs the command and calls done exactly once with its result, on a runtime or worker
  // thread (or on the caller's, for an unknown command or bad arguments). Commands are taken
  // in call order; ordered commands also complete in that order.
  void invoke(std::string_view name, nlohmann::json args, std::function<void(CommandResult)> done);

  // The deep-link facility's delivery: each valid sign-in link becomes the pending one under a
  // new id (the user accepts it in the window). Its account is then looked up with its token
  // (within the HTTP client's bounds, a few lookups at most at once); once known, or known to be
  // unknown, the window is shown and "sign-in-link" (link_check_json) is emitted. Returns at
  // once. Other URLs are ignored.
  void open_links(const std::vector<std::string>& urls);

  // The tray's "Disconnect": queues OBS Disconnect, then relay Disconnect, without waiting.
  void disconnect_all();

  // The computer's sleep, wake and network changes, from the platform's watch (power_handlers):
  // Suspend, Resume and NetworkChanged to both links. `done` runs once neither link is
  // connected, or after SetupOptions::sleep_close_bound, so that the sleep can go on.
  void prepare_for_sleep(std::function<void()> done) { power_->prepare_for_sleep(std::move(done)); }
  void resumed() { power_->resumed(); }
  void network_changed(bool available) { power_->network_changed(available); }
  platform::PowerHandlers power_handlers() { return power_->handlers(); }

  // For adding commands of a bridge's own (before the first invoke).
  CommandTable& commands() { return commands_; }

  const AppState& state() const { return state_; }
  EventBus& events() { return *events_; }
  const std::shared_ptr<EventBus>& events_ptr() const { return events_; }
  Runtime& runtime() { return *runtime_; }
  SignInLinks& sign_in_links() { return links_; }
  const AgentHooks& hooks() const { return hooks_; }
  // What the session commands reach.
  session::SessionTargets session_targets() const;
  // Renews the session when the relay is closed with 1008; refresh_session goes through it.
  session::SessionKeeper& session_keeper() { return *keeper_; }
  // The thread of the ordered commands, which also takes the blocking settings writes of the
  // async ones.
  OrderedWorker& worker() { return *worker_; }
  SignInTargets sign_in_targets() const;
  // What a sign-in needs to bring OBS back; also where connect_obs and disconnect_obs record
  // the user's choice.
  ObsRejoin obs_rejoin() const { return {state_.obs_tx, flags_}; }
  // The pause switch, the protections and the activity between the relay and OBS.
  remote::RemoteControl& remote_control() { return *remote_; }
  const std::filesystem::path& remote_control_path() const { return remote_path_; }
  // Where find_obs looks for obs-websocket's settings.
  const obs::ObsSearch& obs_search() const { return obs_search_; }

 private:
  friend Result<std::unique_ptr<Agent>> setup(SetupOptions options);
  explicit Agent(SetupOptions& options);
  // Asks the service whose account the link signs in to, then asks the user (open_links).
  asio::awaitable<void> check_sign_in_link(OfferedLink link);
  // Starts the checks that SignInLinks allows now.
  void start_link_checks();

  AgentHooks hooks_;
  std::shared_ptr<EventBus> events_ = std::make_shared<EventBus>();
  // The links reach it through their junctions; released in ~Agent once the runtime stopped.
  std::shared_ptr<remote::RemoteControl> remote_;
  std::filesystem::path remote_path_;
  std::unique_ptr<Runtime> runtime_;
  SignInLinks links_;
  net::HttpOptions profile_http_;
  obs::ObsSearch obs_search_;
  CommandTable commands_;
  AppState state_;
  std::shared_ptr<StatusFlags> flags_ = std::make_shared<StatusFlags>();
  std::unique_ptr<OrderedWorker> worker_ = std::make_unique<OrderedWorker>();
  std::shared_ptr<session::SessionKeeper> keeper_;
  std::shared_ptr<LinkPower> power_;
};

// Builds the agent: data folder, settings (with the installation's API key), the channels and
// the client tasks, the agent's own listeners, AppState, and the start-up connect. The window
// and the tray are the shell's: it builds them after setup returns. Fails only with "failed to
// get app data dir". Blocks on the credential store: call it before the GUI loop runs (or off
// the GUI thread).
Result<std::unique_ptr<Agent>> setup(SetupOptions options);

}  // namespace sorvel::app
