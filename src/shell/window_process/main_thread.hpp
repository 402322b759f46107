#pragma once
// Runs work on the GTK main thread from any thread. Everything that touches GTK, WebKit or the
// page goes through here.

#include <functional>

namespace sorvel::shell {

// Queues `fn` to run on the thread that runs the default main context (the GTK thread).
void run_on_main_thread(std::function<void()> fn);

}  // namespace sorvel::shell
