#pragma once
// The agent's own listeners of the connection events: the status listeners that keep the two
// flags and emit "status-update", and the forwarder that tells the relay client the OBS state.

#include "core/events.hpp"
#include "core/items.hpp"

#include <atomic>
#include <memory>

namespace sorvel {

struct StatusFlags {
  std::atomic<bool> obs_connected{false};
  std::atomic<bool> relay_connected{false};
  // The user wants OBS linked: connect_obs in this run, or a password stored at start (which
  // connects it), and no disconnect_obs or tray "Disconnect" since. A sign-in then brings OBS
  // back; a sign-out's disconnect is not the user's choice and leaves this as it is.
  std::atomic<bool> obs_wanted{false};
  // The tray's "Disconnect" took down an OBS link the user wanted: the relay row's "Reconnect"
  // brings it back with the relay. The user's own connect_obs or disconnect_obs clears it.
  std::atomic<bool> obs_back_on_reconnect{false};
};

// True only for an object whose "connected" member is the boolean true.
bool payload_connected(const EventPayload& payload);

// "obs-status" and "relay-status" update the flags and emit "status-update" on the bus. The bus
// must outlive its listeners (it owns them).
void listen_status(EventBus& bus, std::shared_ptr<StatusFlags> flags);

// Each "obs-status" queues one ObsStatus ("connected"/"disconnected") for the relay client, in
// event order, without the listener waiting.
void listen_obs_status_forwarder(EventBus& bus, asio::any_io_executor ex,
                                 RelayCommandSender relay_tx);

}  // namespace sorvel
