// The account session's commands: login, refresh_session, connect_relay and logout.

#include "app/agent.hpp"
#include "app/commands.hpp"
#include "core/args.hpp"
#include "core/startup.hpp"
#include "session/session.hpp"

namespace sorvel::app {
namespace {

session::SessionTargets session_targets(Agent& agent) {
  return session::SessionTargets{agent.state().store, agent.state().relay_tx, agent.events_ptr(),
                                 &agent.worker(),     net::HttpOptions{},     agent.obs_rejoin()};
}

}  // namespace

void register_session_commands(CommandTable& table) {
  table.add_async("login", [](Agent& agent, nlohmann::json json) -> asio::awaitable<CommandResult> {
    ArgReader args(json);
    std::string email = args.string("email");
    std::string password = args.string("password");
    if (args.error()) co_return CommandResult::fail(*args.error());
    // Named arguments only: GCC 12 mishandles class temporaries inside a co_await expression.
    session::SessionTargets targets = session_targets(agent);
    auto tokens =
        co_await session::login(std::move(targets), std::move(email), std::move(password));
    if (!tokens) co_return CommandResult::fail(tokens.error());
    co_return CommandResult::of_ordered(tokens.value().to_json());
  });

  table.add_async("refresh_session",
                  [](Agent& agent, nlohmann::json) -> asio::awaitable<CommandResult> {
                    session::SessionTargets targets = session_targets(agent);
                    auto done = co_await session::refresh_session(std::move(targets));
                    if (!done) co_return CommandResult::fail(done.error());
                    co_return CommandResult::null();
                  });

  // The relay row's "Reconnect" after a Disconnect: the stored session, connected again as at
  // start. No refresh first: a sign-in without a refresh token can reconnect too, and a token
  // the service no longer takes ends in its 1008, which the page answers as ever. An OBS link
  // that the tray's Disconnect took down comes back with it: the user never chose to end it.
  table.add_async(
      "connect_relay", [](Agent& agent, nlohmann::json) -> asio::awaitable<CommandResult> {
        AgentSettings settings = agent.state().store->snapshot();
        if (settings.accessToken.empty()) co_return CommandResult::fail("Not signed in");
        RelayCommand connect =
            relay_cmd::Connect{settings.sorvelBackendUrl, settings.accessToken, settings.apiKey};
        const bool sent = co_await agent.state().relay_tx.send(std::move(connect));
        if (!sent) co_return CommandResult::fail("channel closed");
        ObsRejoin rejoin = agent.obs_rejoin();
        if (rejoin.flags->obs_back_on_reconnect.exchange(false)) {
          rejoin.flags->obs_wanted = true;
          co_await rejoin_obs(std::move(settings), std::move(rejoin));
        }
        co_return CommandResult::null();
      });

  table.add_async("logout", [](Agent& agent, nlohmann::json) -> asio::awaitable<CommandResult> {
    session::SessionTargets targets = session_targets(agent);
    co_await session::logout(std::move(targets));
    // The links go down with the session, whether or not the service hears of it.
    co_await disconnect_both(agent.state().obs_tx, agent.state().relay_tx);
    co_return CommandResult::null();
  });
}

}  // namespace sorvel::app
