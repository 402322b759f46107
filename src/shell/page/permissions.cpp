#include "shell/page/permissions.hpp"

#include <algorithm>
#include <array>

namespace sorvel::shell {
namespace {

struct Grant {
  std::string_view window;
  std::string_view op;
};

// Only what the settings page uses: events, the scoped HTTP client, the platform and version
// queries, opening links, the header's drag region and the start-at-login switch. Window
// creation, hiding and showing, file access, running programs and logging stay closed to the page.
constexpr std::array kGrants = {
    Grant{"main", "listen"},
    Grant{"main", "unlisten"},
    Grant{"main", "http"},
    Grant{"main", "platform"},
    Grant{"main", "version"},
    Grant{"main", "open_link"},
    Grant{"main", "start_dragging"},
    Grant{"main", "toggle_maximize"},
    Grant{"main", "autostart_enable"},
    Grant{"main", "autostart_disable"},
    Grant{"main", "autostart_is_enabled"},
};

}  // namespace

bool is_operation_allowed(std::string_view window_label, std::string_view op) {
  return std::any_of(kGrants.begin(), kGrants.end(),
                     [&](const Grant& g) { return g.window == window_label && g.op == op; });
}

std::vector<std::string_view> allowed_operations(std::string_view window_label) {
  std::vector<std::string_view> ops;
  for (const auto& g : kGrants)
    if (g.window == window_label) ops.push_back(g.op);
  return ops;
}

}  // namespace sorvel::shell
