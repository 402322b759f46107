// The remote control's commands: get_activity, get_remote_control and set_remote_control.

#include "app/agent.hpp"
#include "app/commands.hpp"
#include "core/args.hpp"

#include <optional>

namespace sorvel::app {

using remote::ability_bit;
using remote::ability_from_name;
using remote::AbilitySet;
using remote::Profile;
using remote::profile_from_name;
using remote::RemoteChoices;
using remote::RemoteControl;

void register_remote_commands(CommandTable& table) {
  // On the link strand, where the activity is kept; asking re-arms the "activity" event.
  table.add_async("get_activity",
                  [](Agent& agent, nlohmann::json) -> asio::awaitable<CommandResult> {
                    co_return CommandResult::of(agent.remote_control().take_activity());
                  });

  // Ordered, so it sees every set_remote_control asked before it.
  table.add_ordered("get_remote_control", [](Agent& agent, const nlohmann::json&) {
    return CommandResult::of(agent.remote_control().state_json());
  });

  // Each key may be left out; those given apply at once. The profile and the protections are
  // then written to remote-control.json (on this ordered thread, so the last choice is the one
  // kept); pausing never is.
  table.add_ordered("set_remote_control", [](Agent& agent, const nlohmann::json& json) {
    ArgReader args(json);
    RemoteControl& remote = agent.remote_control();
    std::optional<bool> paused;
    RemoteChoices choices = remote.choices();
    if (json.contains("paused")) paused = args.boolean("paused");
    if (json.contains("protectStreamKey"))
      choices.protect_stream_key = args.boolean("protectStreamKey");
    if (json.contains("protectFiles")) choices.protect_files = args.boolean("protectFiles");
    if (json.contains("protectCaptures"))
      choices.protect_captures = args.boolean("protectCaptures");
    if (json.contains("profile")) {
      const std::string name = args.string("profile");
      if (args.error()) return CommandResult::fail(*args.error());
      auto profile = profile_from_name(name);
      if (!profile)
        return CommandResult::fail(
            "profile: expected \"full\", \"producer\", \"view\" or \"custom\"");
      choices.profile = *profile;
    }
    // The custom profile's abilities: given with it, or to change them while it is chosen.
    if (json.contains("abilities")) {
      const auto names = args.strings("abilities");
      if (args.error()) return CommandResult::fail(*args.error());
      if (choices.profile != Profile::custom)
        return CommandResult::fail("abilities: only with the \"custom\" profile");
      AbilitySet set = 0;
      for (const auto& name : names) {
        auto ability = ability_from_name(name);
        if (!ability)
          return CommandResult::fail("abilities: \"" + name.substr(0, 40) + "\" is not an ability");
        set |= ability_bit(*ability);
      }
      choices.abilities = set;
    } else if (choices.profile == Profile::custom && remote.choices().profile != Profile::custom) {
      return CommandResult::fail("abilities: required with the \"custom\" profile");
    }
    if (args.error()) return CommandResult::fail(*args.error());
    if (choices.profile != Profile::custom) choices.abilities = 0;

    const bool write = json.contains("protectStreamKey") || json.contains("protectFiles") ||
                       json.contains("protectCaptures") || json.contains("profile") ||
                       json.contains("abilities");
    remote.update(paused, choices);
    if (write) {
      if (auto error = save_remote_choices(agent.remote_control_path(), choices)) {
        return CommandResult::fail("The choice applies until the agent stops: " +
                                   agent.remote_control_path().filename().string() +
                                   " could not be written (" + *error + ")");
      }
    }
    return CommandResult::of(remote.state_json());
  });
}

}  // namespace sorvel::app
