/*
 * Delivers named events through a table that is replaced, not edited: registration copies it,
 * extends the copy and swaps it in under the mutex. An emit runs its snapshot unlocked on the
 * calling thread. A listener added meanwhile is first seen by a later emit.
 */
#include "core/events.hpp"

namespace sorvel {

void EventBus::listen(std::string name, Listener listener) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Table>(*table_);
  next->listeners[std::move(name)].push_back(std::move(listener));
  table_ = std::move(next);
}

void EventBus::add_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Table>(*table_);
  next->sinks.push_back(std::move(sink));
  table_ = std::move(next);
}

void EventBus::emit_ordered(std::string_view name, const EventPayload& payload) {
  // Call outside the lock: listeners emit events of their own.
  std::shared_ptr<const Table> table;
  {
    std::lock_guard lock(mutex_);
    table = table_;
  }
  for (const auto& sink : table->sinks) sink(name, payload);
  // The map's std::less<> comparator lets find take the string_view without building a
  // std::string.
  if (auto it = table->listeners.find(name); it != table->listeners.end()) {
    for (const auto& listener : it->second) listener(payload);
  }
}

void emit_settings_updated(EventEmitter& events, const AgentSettings& settings) {
  events.emit_ordered("settings-updated", settings_to_json(settings));
}

}  // namespace sorvel
