/*
 * Listens for connection events on the bus, records their state in the shared flags and passes the
 * OBS state on to the relay client. Both paths read the event through payload_connected, so a
 * malformed payload counts as disconnected.
 */
#include "core/status.hpp"

#include "core/send_queue.hpp"

namespace sorvel {

bool payload_connected(const EventPayload& payload) {
  if (!payload.is_object()) return false;
  auto it = payload.find("connected");
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

void listen_status(EventBus& bus, std::shared_ptr<StatusFlags> flags) {
  // The flag is stored before the emit, so the event carries the new value along with the other
  // connection's last known one. It is emitted even when nothing changed.
  auto update = [&bus, flags](std::atomic<bool>& flag, const EventPayload& payload) {
    flag.store(payload_connected(payload));
    bus.emit("status-update", {{"obsConnected", flags->obs_connected.load()},
                               {"relayConnected", flags->relay_connected.load()}});
  };
  bus.listen("obs-status",
             [update, flags](const EventPayload& p) { update(flags->obs_connected, p); });
  bus.listen("relay-status",
             [update, flags](const EventPayload& p) { update(flags->relay_connected, p); });
}

void listen_obs_status_forwarder(EventBus& bus, asio::any_io_executor ex,
                                 RelayCommandSender relay_tx) {
  auto queue = SendQueue<RelayCommand>::create(std::move(ex), std::move(relay_tx));
  bus.listen("obs-status", [queue](const EventPayload& payload) {
    queue->push(relay_cmd::ObsStatus{payload_connected(payload) ? "connected" : "disconnected"});
  });
}

}  // namespace sorvel
