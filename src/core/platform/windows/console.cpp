// Ctrl+C, Ctrl+Break and closing the console window end a console program on Windows through a
// console control handler, which the system calls on a thread of its own.

#include "core/platform.hpp"

#include <windows.h>

#include <atomic>

namespace sorvel::platform {

namespace {

std::atomic<void (*)()> stop_handler{nullptr};

BOOL WINAPI on_console_control(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (auto stop = stop_handler.load()) {
        stop();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void on_console_stop(void (*stop)()) {
  stop_handler.store(stop);
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

void raise_descriptor_limit() {}

}  // namespace sorvel::platform
