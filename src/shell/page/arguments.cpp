#include "shell/page/arguments.hpp"

#include <cstring>

namespace sorvel::shell {

std::vector<std::string> take_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i]; ++i) args.emplace_back(argv[i]);
  for (int i = 1; i < argc && argv[i]; ++i) {
    // volatile: a plain memset before the memory's last use may be dropped by the optimiser.
    volatile char* p = argv[i];
    for (std::size_t n = std::strlen(argv[i]); n > 0; --n) *p++ = '\0';
  }
  return args;
}

}  // namespace sorvel::shell
