#pragma once
// Reconnects at start whatever the stored settings allow.

#include "core/items.hpp"
#include "core/settings.hpp"
#include "core/status.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace sorvel {

// Relay Connect when an access token is stored, then OBS Connect when an OBS password is.
// Failed sends are ignored; the stored token is used as is.
asio::awaitable<void> startup_connect(AgentSettings settings, ObsCommandSender obs_tx,
                                      RelayCommandSender relay_tx);

// What a sign-in needs to bring OBS back.
struct ObsRejoin {
  ObsCommandSender obs_tx;
  std::shared_ptr<StatusFlags> flags;
};

// After a sign-in: OBS Connect with the stored target when a host and a port are stored, the
// user wants OBS linked and it is not connected. True when the Connect was queued.
asio::awaitable<bool> rejoin_obs(AgentSettings settings, ObsRejoin rejoin);

// The two sends of the tray's "Disconnect" and of disconnect_all: OBS first, then the relay.
// Failed sends are ignored.
asio::awaitable<void> disconnect_both(ObsCommandSender obs_tx, RelayCommandSender relay_tx);

}  // namespace sorvel
