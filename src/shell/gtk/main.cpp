/*
 * Passes the command line to run() and returns its exit code.
 */
#include "shell/gtk/app.hpp"

int main(int argc, char** argv) {
  return sorvel::shell::run(argc, argv);
}
