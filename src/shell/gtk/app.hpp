#pragma once
// The desktop agent `sorvel-agent`: GTK application, window, tray, agent core.

namespace sorvel::shell {

// Runs the agent until it quits; the process's exit code.
int run(int argc, char** argv);

}  // namespace sorvel::shell
