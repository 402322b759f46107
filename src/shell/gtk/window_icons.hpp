#pragma once

namespace sorvel::shell {

// The windows' icon, from the embedded icons.
void set_window_icons();

}  // namespace sorvel::shell
