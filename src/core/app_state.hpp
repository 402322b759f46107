#pragma once
// The managed state every command reaches: the settings store and the two command channels.

#include "core/items.hpp"
#include "core/settings_store.hpp"

#include <memory>

namespace sorvel {

struct AppState {
  std::shared_ptr<SettingsStore> store;
  ObsCommandSender obs_tx;
  RelayCommandSender relay_tx;
};

}  // namespace sorvel
