#pragma once
// Reconnects at start whatever the stored settings allow.

#include "core/items.hpp"
#include "core/settings.hpp"

#include <boost/asio/awaitable.hpp>

namespace sorvel {

// Relay Connect when an access token is stored, then OBS Connect when an OBS password is.
// Failed sends are ignored; the stored token is used as is.
asio::awaitable<void> startup_connect(AgentSettings settings, ObsCommandSender obs_tx,
                                      RelayCommandSender relay_tx);

// The two sends of the tray's "Disconnect" and of disconnect_all: OBS first, then the relay.
// Failed sends are ignored.
asio::awaitable<void> disconnect_both(ObsCommandSender obs_tx, RelayCommandSender relay_tx);

}  // namespace sorvel
