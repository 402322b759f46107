/*
 * Turns stored settings into connect commands, and a disconnect request into two commands, each
 * sent to the OBS or relay client through its sender. The coroutines take settings and senders by
 * value, so their frames own them while a send is suspended.
 */
#include "core/startup.hpp"

namespace sorvel {

asio::awaitable<void> startup_connect(AgentSettings settings, ObsCommandSender obs_tx,
                                      RelayCommandSender relay_tx) {
  if (!settings.accessToken.empty()) {
    // Items are built before the co_await: GCC 12 destroys an aggregate temporary twice there.
    RelayCommand connect =
        relay_cmd::Connect{settings.sorvelBackendUrl, settings.accessToken, settings.apiKey};
    co_await relay_tx.send(std::move(connect));
  }
  if (!settings.obsPassword.empty()) {
    ObsCommand connect = obs_cmd::Connect{settings.obsHost, settings.obsPort, settings.obsPassword};
    co_await obs_tx.send(std::move(connect));
  }
}

asio::awaitable<bool> rejoin_obs(AgentSettings settings, ObsRejoin rejoin) {
  // Unlike startup_connect, this does not require a password: host "localhost" with port 4455 and
  // an empty password still passes.
  if (settings.obsHost.empty() || settings.obsPort == 0) co_return false;
  // Missing flags count as OBS not being wanted.
  if (!rejoin.flags || !rejoin.flags->obs_wanted || rejoin.flags->obs_connected) co_return false;
  ObsCommand connect = obs_cmd::Connect{settings.obsHost, settings.obsPort, settings.obsPassword};
  co_return co_await rejoin.obs_tx.send(std::move(connect));
}

asio::awaitable<void> disconnect_both(ObsCommandSender obs_tx, RelayCommandSender relay_tx) {
  ObsCommand obs_disconnect = obs_cmd::Disconnect{};
  co_await obs_tx.send(std::move(obs_disconnect));
  RelayCommand relay_disconnect = relay_cmd::Disconnect{};
  co_await relay_tx.send(std::move(relay_disconnect));
}

}  // namespace sorvel
