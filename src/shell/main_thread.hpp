#pragma once
// Runs work on the GTK main thread from any thread. Everything that touches GTK, WebKit or the
// page goes through here.

#include <functional>

namespace sorvel::shell {

// Queues `fn` to run on the default main context's thread; runs it at once when called there.
void run_on_main_thread(std::function<void()> fn);

}  // namespace sorvel::shell
