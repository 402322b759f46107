#pragma once
// Named events from the agent: "obs-status", "status-update", "settings-updated", ... Emitters
// see one small interface; the bus runs the agent's own listeners on the emitting thread and
// hands every event to the sinks (the window, the headless runner's output).

#include "core/settings.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

// Payloads keep their key order on the wire: only the settings object is not in ascending order.
using EventPayload = nlohmann::ordered_json;

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Keys of a nlohmann::json come out in ascending order, as every payload but the settings has.
  void emit(std::string_view name, const nlohmann::json& payload) {
    emit_ordered(name, EventPayload(payload));
  }
  // Fire and forget: never fails, never waits for a listener.
  virtual void emit_ordered(std::string_view name, const EventPayload& payload) = 0;
};

class EventBus final : public EventEmitter {
 public:
  // Runs on the emitting thread; must not wait (start a task for anything that may).
  using Listener = std::function<void(const EventPayload& payload)>;
  using Sink = std::function<void(std::string_view name, const EventPayload& payload)>;

  // Register before events flow (during setup); safe at any time, though.
  void listen(std::string name, Listener listener);
  void add_sink(Sink sink);

  // Sinks first, then the listeners of that name, so a listener's own events follow the cause.
  void emit_ordered(std::string_view name, const EventPayload& payload) override;

 private:
  struct Table {
    std::vector<Sink> sinks;
    std::map<std::string, std::vector<Listener>, std::less<>> listeners;
  };
  std::mutex mutex_;
  std::shared_ptr<const Table> table_ = std::make_shared<Table>();
};

// "settings-updated" with the seven persisted keys in their order. Pass a copy taken under the
// store's lock, after unlocking.
void emit_settings_updated(EventEmitter& events, const AgentSettings& settings);

}  // namespace sorvel
