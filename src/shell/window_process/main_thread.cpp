#include "shell/window_process/main_thread.hpp"

#include <glib.h>

namespace sorvel::shell {

void run_on_main_thread(std::function<void()> fn) {
  // Always queued as an idle source: g_main_context_invoke would run `fn` on the calling thread
  // whenever that thread can briefly acquire the default context, which a runtime thread can.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace sorvel::shell
