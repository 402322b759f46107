// The OBS link's commands: connect_obs and disconnect_obs, which answer as soon as the command
// is queued (the outcome arrives as "obs-status"), and find_obs.

#include "app/agent.hpp"
#include "app/commands.hpp"
#include "core/args.hpp"

namespace sorvel::app {

void register_obs_commands(CommandTable& table) {
  table.add_async("connect_obs",
                  [](Agent& agent, nlohmann::json json) -> asio::awaitable<CommandResult> {
                    ArgReader args(json);
                    obs_cmd::Connect connect;
                    connect.host = args.string("host");
                    connect.port = args.port("port");
                    connect.password = args.string("password");
                    if (args.error()) co_return CommandResult::fail(*args.error());
                    agent.obs_rejoin().flags->obs_wanted = true;
                    // Named values only: GCC 12 mishandles class temporaries in co_await.
                    ObsCommandSender tx = agent.state().obs_tx;
                    ObsCommand command = std::move(connect);
                    bool sent = co_await tx.send(std::move(command));
                    co_return sent_or_closed(sent);
                  });

  table.add_async("disconnect_obs",
                  [](Agent& agent, nlohmann::json) -> asio::awaitable<CommandResult> {
                    agent.obs_rejoin().flags->obs_wanted = false;
                    ObsCommandSender tx = agent.state().obs_tx;
                    ObsCommand command = obs_cmd::Disconnect{};
                    bool sent = co_await tx.send(std::move(command));
                    co_return sent_or_closed(sent);
                  });

  // Ordered: it reads files, which must not happen on a GUI thread. Its answer holds OBS's
  // password; nothing here logs it, and it is stored only when the page connects with it.
  table.add_ordered("find_obs", [](Agent& agent, const nlohmann::json&) {
    const auto& where = agent.obs_search();
    return CommandResult::of(obs::find_obs_answer(obs::find_obs_settings(where), where.home));
  });
}

}  // namespace sorvel::app
