#pragma once
// The command line holds the tokens of a sign-in link that starts the agent
// (`Exec=sorvel-agent %u`), and every local user can read it in /proc/<pid>/cmdline for as long
// as the process lives.

#include <string>
#include <vector>

namespace sorvel::shell {

// Copies the arguments, then overwrites every one after the program name in place with NUL
// bytes, so the process's command line shows only the program. The agent has no options of its
// own: the copies go to GApplication, which reads the links from them.
std::vector<std::string> take_arguments(int argc, char** argv);

}  // namespace sorvel::shell
