#pragma once
// Which shell operations a window's page may call. The agent's own commands are not listed:
// every window label may invoke them; the shell's operations are refused unless listed here.

#include <string_view>
#include <vector>

namespace sorvel::shell {

// The operations the bridge knows how to run (docs/bridge.md).
inline constexpr std::string_view kShellOperations[] = {
    "listen",
    "unlisten",
    "http",
    "platform",
    "version",
    "open_link",
    "start_dragging",
    "toggle_maximize",
    "autostart_enable",
    "autostart_disable",
    "autostart_is_enabled",
};

// True when the page of window `window_label` may run the shell operation `op`.
bool is_operation_allowed(std::string_view window_label, std::string_view op);

// The operations granted to a window, in table order (empty for an unknown window).
std::vector<std::string_view> allowed_operations(std::string_view window_label);

}  // namespace sorvel::shell
