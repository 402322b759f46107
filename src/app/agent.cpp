#include "app/agent.hpp"

#include "net/websocket.hpp"
#include "obs_client/client.hpp"

#include "core/api_key.hpp"
#include "core/codes.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/private_files.hpp"
#include "core/startup.hpp"
#include "relay_client/relay_client.hpp"
#include "session/profile.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>

namespace sorvel::app {

Agent::Agent(SetupOptions& options)
    : hooks_(std::move(options.hooks)),
      runtime_(std::make_unique<Runtime>()),
      links_(std::move(options.clock)),
      profile_http_(options.profile_http),
      obs_search_(options.obs_search
                      ? std::move(*options.obs_search)
                      : obs::ObsSearch{platform::obs_config_dirs(), platform::home_dir()}),
      commands_(build_command_table()) {
  if (hooks_.event_sink) events_->add_sink(hooks_.event_sink);
}

Agent::~Agent() {
  // Stop everything that could still call into the agent before its parts go. The runtime
  // first: its coroutines post settings writes to the worker.
  runtime_->stop();
  worker_.reset();
  keeper_.reset();
  // The agent's listeners hold executors of the runtime's strand, which must not outlive the
  // runtime's io_context (the member order would destroy them after it). The remote control
  // holds the bus too. Nothing runs any more that could call it.
  remote_.reset();
  power_.reset();
  events_.reset();
}

SignInTargets Agent::sign_in_targets() const {
  return {state_.store,          state_.relay_tx,      events_,
          hooks_.show_and_focus, runtime_->executor(), obs_rejoin()};
}

session::SessionTargets Agent::session_targets() const {
  return session::SessionTargets{state_.store,  state_.relay_tx,    events_,
                                 worker_.get(), net::HttpOptions{}, obs_rejoin()};
}

void Agent::invoke(std::string_view name, nlohmann::json args,
                   std::function<void(CommandResult)> done) {
  const CommandTable::Entry* entry = commands_.find(name);
  if (!entry) return done(CommandResult::fail("unknown command: " + std::string(name)));
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) return done(CommandResult::fail("invalid arguments: expected an object"));

  if (entry->ordered) {
    worker_->post([this, command = entry->ordered, args = std::move(args), done = std::move(done)] {
      CommandResult result;
      try {
        result = command(*this, args);
      } catch (const std::exception& e) {
        result = CommandResult::fail(std::string("internal error: ") + e.what());
      }
      done(std::move(result));
    });
    return;
  }
  asio::co_spawn(runtime_->executor(), entry->async(*this, std::move(args)),
                 [done = std::move(done)](std::exception_ptr error, CommandResult result) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       result = CommandResult::fail(std::string("internal error: ") + e.what());
                     } catch (...) {
                       result = CommandResult::fail("internal error");
                     }
                   }
                   done(std::move(result));
                 });
}

void Agent::open_links(const std::vector<std::string>& urls) {
  // Foreign or invalid links are ignored silently; each valid one replaces the pending link.
  for (const auto& url : urls) links_.offer(url);
  start_link_checks();
}

void Agent::start_link_checks() {
  while (auto next = links_.next_check()) {
    asio::co_spawn(runtime_->executor(), check_sign_in_link(std::move(*next)), asio::detached);
  }
}

// A web page can open a link to any account: the user is asked only once the agent knows which
// one, and the question names it. The runtime stops before the agent's parts go.
asio::awaitable<void> Agent::check_sign_in_link(OfferedLink link) {
  std::string backend = state_.store->lock()->sorvelBackendUrl;
  std::string token = link.link.token;
  auto lookup =
      co_await session::look_up_link_account(std::move(backend), std::move(token), profile_http_);
  links_.end_check();
  LinkCheck check;
  if (lookup.account) {
    check.account = std::move(lookup.account).value();
  } else {
    check.refused = lookup.refused;
    log::error("[IPC] sign-in link: the account could not be checked: " + lookup.account.error());
  }
  const auto payload = link_check_json(check, link.id);
  if (links_.set_check(link, std::move(check))) {
    if (hooks_.show_and_focus) hooks_.show_and_focus();
    events_->emit("sign-in-link", payload);
  }
  // A newer link that came while the checks were all under way is checked now.
  start_link_checks();
}

void Agent::disconnect_all() {
  flags_->obs_back_on_reconnect = flags_->obs_wanted.exchange(false);
  asio::co_spawn(runtime_->executor(), disconnect_both(state_.obs_tx, state_.relay_tx),
                 asio::detached);
}

Result<std::unique_ptr<Agent>> setup(SetupOptions options) {
  // Other local programs can hold connections to the page's server; the relay, OBS and the
  // credential store must still get descriptors.
  platform::raise_descriptor_limit();
  // 1. The data folder and the settings path.
  auto data = options.data_dir ? options.data_dir : platform::data_dir();
  if (!data) return Error{"failed to get app data dir"};
  // Settings, the page's storage and the log live here: the user's only. A folder that cannot
  // be made shows up when the settings are saved.
  make_private_folder(*data);
  auto settings_path = *data / "settings.json";

  std::unique_ptr<Agent> agent(new Agent(options));  // event sink registered from here on
  auto ex = agent->runtime().executor();

  // 2. The settings, then the installation's API key (never from the file).
  auto credentials =
      options.credentials ? options.credentials : platform::system_credential_store();
  auto store = SettingsStore::open(settings_path, std::move(credentials));
  store->lock()->apiKey =
      options.api_key_file ? read_api_key(*options.api_key_file) : platform::installation_api_key();

  // 3. and 4. The two links on the link strand, their command channels, and between them the
  // remote control, through which they hand each other requests and answers.
  auto relay_side = std::make_shared<LinkJunction>();
  auto obs_side = std::make_shared<LinkJunction>();
  agent->remote_path_ = *data / "remote-control.json";
  remote::RemoteControl::Options remote_options;
  remote_options.now = std::move(options.wall_clock);
  remote_options.switch_bound = options.switch_bound;
  agent->remote_ = std::make_shared<remote::RemoteControl>(
      relay_side, obs_side, agent->events_ptr(), remote::load_remote_choices(agent->remote_path_),
      std::move(remote_options));
  // Both links send through one write group: a burst relayed from one leaves the other together.
  auto writes = net::make_write_group(ex);
  auto [obs_tx, obs_rx] = make_channel<ObsCommand>();
  obs::ObsClientConfig obs_config;
  obs_config.write_group = writes;
  obs::start_obs_client(ex, std::move(obs_rx), obs_side, agent->events_ptr(),
                        std::move(obs_config));
  auto [relay_tx, relay_rx] = make_channel<RelayCommand>();
  relay::RelayClientOptions relay_options;
  relay_options.write_group = writes;
  relay_options.timing = options.relay_timing;
  relay::start_relay_client(
      ex,
      [events = agent->events_ptr()](std::string_view name, const nlohmann::json& payload) {
        events->emit(name, payload);
      },
      std::move(relay_rx), relay_side, std::move(relay_options));

  // 5. and 6. The agent's own listeners of the connection events.
  listen_obs_status_forwarder(agent->events(), ex, relay_tx);
  listen_status(agent->events(), agent->flags_);
  // After listen_status: it reads the flags that listener keeps.
  agent->power_ = LinkPower::create(ex, obs_tx, relay_tx, agent->events(), agent->flags_,
                                    options.sleep_close_bound);
  // OBS removed the agent's session: only the user's Connect brings it back, not a sign-in.
  agent->events().listen("obs-link", [flags = agent->flags_](const EventPayload& link) {
    const auto cause = link.is_object() ? link.find("cause") : link.end();
    if (cause != link.end() && *cause == "kicked") flags->obs_wanted = false;
  });

  // 7. The managed state of the commands.
  agent->state_ = AppState{store, obs_tx, relay_tx};

  // The session lives on with no page loaded: a relay closed with 1008, or a handshake refused
  // with 403 while a refresh token is held, is renewed here.
  agent->keeper_ = session::SessionKeeper::create(ex, agent->session_targets(), options.renewal);
  // Weak: the keeper holds the bus, which holds its listeners.
  std::weak_ptr<session::SessionKeeper> keeper = agent->keeper_;
  agent->events().listen("relay-error", [keeper](const EventPayload& payload) {
    auto code = payload.is_object() ? payload.find("code") : payload.end();
    if (code == payload.end()) return;
    auto alive = keeper.lock();
    if (!alive) return;
    if (*code == sorvel::code(CloseCode::auth_failed)) alive->relay_refused();
    if (*code == kUpgradeForbidden) alive->handshake_refused();
  });

  // 8. and 9. The tray, the window and the deep-link delivery are the shell's: it builds them
  // when setup returns and passes opened links to Agent::open_links.

  // 10. Reconnect what the stored settings allow.
  agent->flags_->obs_wanted = !store->snapshot().obsPassword.empty();
  asio::co_spawn(ex, startup_connect(store->snapshot(), obs_tx, relay_tx), asio::detached);
  return agent;
}

}  // namespace sorvel::app
