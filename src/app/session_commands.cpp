// The account session's commands: login, refresh_session, connect_relay and logout.

#include "app/agent.hpp"
#include "app/commands.hpp"
#include "core/args.hpp"
#include "core/startup.hpp"
#include "session/session.hpp"

namespace sorvel::app {

void register_session_commands(CommandTable& table) {
  table.add_async("login", [](Agent& agent, nlohmann::json json) -> asio::awaitable<CommandResult> {
    ArgReader args(json);
    std::string email = args.string("email");
    std::string password = args.string("password");
    if (args.error()) co_return CommandResult::fail(*args.error());
    // Named arguments only: GCC 12 mishandles class temporaries inside a co_await expression.
    session::SessionTargets targets = agent.session_targets();
    auto tokens =
        co_await session::login(std::move(targets), std::move(email), std::move(password));
    // A new session (also one that could not be stored: it is in use for this run): the old
    // one's renewal timing and its announced end are done with. A refused sign-in changes none.
    if (tokens) {
      agent.session_keeper().reset(tokens.value().lifetime);
    } else if (tokens.error_kind() == ErrorKind::not_stored) {
      agent.session_keeper().reset();
    }
    if (!tokens) co_return CommandResult::fail(tokens.error());
    co_return CommandResult::of_ordered(tokens.value().to_json());
  });

  table.add_async("refresh_session",
                  [](Agent& agent, nlohmann::json) -> asio::awaitable<CommandResult> {
                    // Through the keeper: one renewal at a time, at most one in its interval.
                    session::Renewal renewal = co_await agent.session_keeper().renew_now();
                    if (!renewal.ok()) co_return CommandResult::fail(renewal.text);
                    co_return CommandResult::null();
                  });

  // The relay row's "Reconnect" after a Disconnect: the stored session, connected again as at
  // start. No refresh first: a sign-in without a refresh token can reconnect too, and a token
  // the service no longer takes ends in its 1008, which the session keeper renews. An OBS link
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
    session::SessionTargets targets = agent.session_targets();
    co_await session::logout(std::move(targets));
    agent.session_keeper().reset();
    // The links go down with the session, whether or not the service hears of it.
    co_await disconnect_both(agent.state().obs_tx, agent.state().relay_tx);
    co_return CommandResult::null();
  });
}

}  // namespace sorvel::app
