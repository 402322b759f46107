#pragma once
// The agent's one command table, used by every bridge (the GTK window, the headless runner).
// A command answers a JSON value or fails with a plain error text that the bridge passes on
// unchanged.
//
// Two kinds of command:
// - ordered: run one at a time on the settings worker (a plain thread), completing in call
//   order. get_settings, save_settings and the sign-in link commands are ordered: they take
//   the store's lock and may block on the credential store, which must never happen on the
//   GUI thread.
// - async: a coroutine on the runtime; several may run at once and answer in any order.
//
// To add commands, write src/app/<area>_commands.cpp with register_<area>_commands(CommandTable&)
// and call it from build_command_table() in commands.cpp. Read arguments with ArgReader
// (core/args.hpp) and fail with its error() before doing anything.

#include "core/events.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::app {

class Agent;

struct CommandResult {
  std::optional<std::string> error;  // set: the command failed with this text
  EventPayload value;                // the answer (null when the command returns nothing)

  bool ok() const { return !error; }
  static CommandResult null() { return {}; }
  // Ascending key order, as every answer but the settings object has.
  static CommandResult of(const nlohmann::json& v) { return {std::nullopt, EventPayload(v)}; }
  static CommandResult of_ordered(EventPayload v) { return {std::nullopt, std::move(v)}; }
  static CommandResult fail(std::string text) { return {std::move(text), nullptr}; }
};

// The answer of a command whose only work is queueing an item.
inline CommandResult sent_or_closed(bool sent) {
  return sent ? CommandResult::null() : CommandResult::fail("channel closed");
}

using OrderedCommand = std::function<CommandResult(Agent& agent, const nlohmann::json& args)>;
using AsyncCommand =
    std::function<boost::asio::awaitable<CommandResult>(Agent& agent, nlohmann::json args)>;

class CommandTable {
 public:
  struct Entry {
    OrderedCommand ordered;  // exactly one of the two is set
    AsyncCommand async;
  };

  void add_ordered(std::string name, OrderedCommand command);
  void add_async(std::string name, AsyncCommand command);
  const Entry* find(std::string_view name) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// Every command of the agent.
CommandTable build_command_table();

// The core's own commands: get_settings, save_settings, disconnect_all, keyring_status and the
// sign-in link commands (has_pending_sign_in_link, pending_sign_in_link, accept_sign_in_link,
// reject_sign_in_link).
void register_core_commands(CommandTable& table);

// The account session: login, refresh_session, logout.
void register_session_commands(CommandTable& table);

// The OBS link's commands: connect_obs, disconnect_obs and find_obs.
void register_obs_commands(CommandTable& table);

// The remote control: get_activity, get_remote_control, set_remote_control.
void register_remote_commands(CommandTable& table);

}  // namespace sorvel::app
