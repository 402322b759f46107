#include "app/commands.hpp"

#include "app/agent.hpp"
#include "core/args.hpp"
#include "core/startup.hpp"

#include <limits>

namespace sorvel::app {

void CommandTable::add_ordered(std::string name, OrderedCommand command) {
  entries_[std::move(name)] = Entry{std::move(command), nullptr};
}

void CommandTable::add_async(std::string name, AsyncCommand command) {
  entries_[std::move(name)] = Entry{nullptr, std::move(command)};
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

CommandTable build_command_table() {
  CommandTable table;
  register_core_commands(table);
  register_session_commands(table);
  register_obs_commands(table);
  register_remote_commands(table);
  // Each area adds its commands here as it lands.
  return table;
}

void register_core_commands(CommandTable& table) {
  table.add_ordered("get_settings", [](Agent& agent, const nlohmann::json&) {
    return CommandResult::of_ordered(settings_to_json(agent.state().store->snapshot()));
  });

  table.add_ordered("save_settings", [](Agent& agent, const nlohmann::json& json) {
    ArgReader args(json);
    AgentSettings next = args.settings("settings");
    if (args.error()) return CommandResult::fail(*args.error());
    auto& store = *agent.state().store;
    if (auto failure = store.write(store.update_from_page(std::move(next)))) {
      return CommandResult::fail(std::string(kSettingsNotSaved) + *failure);
    }
    return CommandResult::null();
  });

  table.add_async("disconnect_all",
                  [](Agent& agent, nlohmann::json) -> asio::awaitable<CommandResult> {
                    // Never fails: a client that has ended simply does not get its Disconnect.
                    co_await disconnect_both(agent.state().obs_tx, agent.state().relay_tx);
                    co_return CommandResult::null();
                  });

  // {"available": false} when this computer has no keyring: the sign-in and the OBS password
  // then last only as long as this run.
  table.add_ordered("keyring_status", [](Agent& agent, const nlohmann::json&) {
    return CommandResult::of({{"available", !agent.state().store->no_keyring()}});
  });

  table.add_ordered("has_pending_sign_in_link", [](Agent& agent, const nlohmann::json&) {
    return CommandResult::of(agent.sign_in_links().has_pending());
  });

  // The question's subject: null until the link's account has been checked.
  table.add_ordered("pending_sign_in_link", [](Agent& agent, const nlohmann::json&) {
    auto check = agent.sign_in_links().checked_with_id();
    return check ? CommandResult::of(link_check_json(check->second, check->first))
                 : CommandResult::null();
  });

  // The answer names the link the question was about: a newer link is asked about anew.
  table.add_ordered("accept_sign_in_link", [](Agent& agent, const nlohmann::json& json) {
    ArgReader args(json);
    const auto id = args.integer("id", 0, std::numeric_limits<std::int64_t>::max());
    if (args.error()) return CommandResult::fail(*args.error());
    auto link = agent.sign_in_links().take(static_cast<std::uint64_t>(id));
    if (!link) return CommandResult::fail(link.error());
    agent.session_keeper().reset();  // a new session
    if (auto failure = apply_auth_link(link.value(), agent.sign_in_targets())) {
      return CommandResult::fail(*failure);
    }
    return CommandResult::null();
  });

  table.add_ordered("reject_sign_in_link", [](Agent& agent, const nlohmann::json& json) {
    ArgReader args(json);
    const auto id = args.integer("id", 0, std::numeric_limits<std::int64_t>::max());
    if (args.error()) return CommandResult::fail(*args.error());
    if (auto failure = agent.sign_in_links().drop(static_cast<std::uint64_t>(id))) {
      return CommandResult::fail(*failure);
    }
    return CommandResult::null();
  });
}

}  // namespace sorvel::app
