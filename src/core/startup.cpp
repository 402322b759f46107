#include "core/startup.hpp"

namespace sorvel {

asio::awaitable<void> startup_connect(AgentSettings settings, ObsCommandSender obs_tx,
                                      RelayCommandSender relay_tx) {
  if (!settings.accessToken.empty()) {
    co_await relay_tx.send(
        relay_cmd::Connect{settings.sorvelBackendUrl, settings.accessToken, settings.apiKey});
  }
  if (!settings.obsPassword.empty()) {
    co_await obs_tx.send(
        obs_cmd::Connect{settings.obsHost, settings.obsPort, settings.obsPassword});
  }
}

asio::awaitable<void> disconnect_both(ObsCommandSender obs_tx, RelayCommandSender relay_tx) {
  co_await obs_tx.send(obs_cmd::Disconnect{});
  co_await relay_tx.send(relay_cmd::Disconnect{});
}

}  // namespace sorvel
