/*
 * Connects page transports to the agent: window commands are added to its command table, and the
 * link passes the shell's calls to the agent pointer it holds. A window command checks its
 * arguments, runs the hook through the window's poster, and answers on the executor it started on.
 * Each link method loads the atomic pointer once, so a call made before an agent is attached gets
 * a failure, an empty string or no effect.
 */
#include "shell/page/agent_adapter.hpp"

#include "core/args.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sorvel::shell {
namespace {

namespace asio = boost::asio;

// Runs `fn` on the main thread and resumes the calling task on its own executor once it ran.
// Callers keep temporaries out of their co_await expressions: GCC 12 destroys some of those
// twice.
asio::awaitable<void> on_main_thread(WindowHooks::Post post, std::function<void()> fn) {
  // Taken before the hop, so the completion can be posted back here and the code after the
  // co_await does not continue on the window's thread.
  auto ex = co_await asio::this_coro::executor;
  if (!post) {
    fn();
    co_return;
  }
  auto initiation = [post = std::move(post), fn = std::move(fn), ex](auto handler) mutable {
    // std::function needs a copyable callable, but this completion handler can only be moved. The
    // shared pointer keeps the posted lambda copyable.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    post([fn, shared, ex] {
      fn();
      // Posted only after fn has returned, so the caller resumes with the work done. The handler
      // is moved out because it may be called once.
      asio::post(ex, [shared]() mutable { std::move (*shared)(); });
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation,
                                                                       asio::use_awaitable);
}

asio::awaitable<app::CommandResult> resize_window(WindowHooks hooks, nlohmann::json args) {
  ArgReader reader(args);
  const auto width = reader.u32("width");
  const auto height = reader.u32("height");
  if (reader.error()) co_return app::CommandResult::fail(*reader.error());
  if (!hooks.resize) co_return app::CommandResult::null();
  // The closure holds its own copy of the hooks, so the call does not depend on this coroutine's
  // frame.
  std::function<void()> op = [hooks, width, height] { hooks.resize(width, height); };
  co_await on_main_thread(hooks.on_main, std::move(op));
  co_return app::CommandResult::null();
}

asio::awaitable<app::CommandResult> minimize_window(WindowHooks hooks, nlohmann::json args) {
  ArgReader reader(args);
  if (reader.error()) co_return app::CommandResult::fail(*reader.error());
  if (!hooks.minimize) co_return app::CommandResult::null();
  std::function<void()> op = [hooks] { hooks.minimize(); };
  co_await on_main_thread(hooks.on_main, std::move(op));
  co_return app::CommandResult::null();
}

}  // namespace

void register_window_commands(app::CommandTable& table, const WindowHooks& hooks) {
  // Captured by value, since the handler stays in the table after the caller's reference may be
  // gone.
  table.add_async("resize_window", [hooks](app::Agent&, nlohmann::json args) {
    return resize_window(hooks, std::move(args));
  });
  table.add_async("minimize_window", [hooks](app::Agent&, nlohmann::json args) {
    return minimize_window(hooks, std::move(args));
  });
  if (!hooks.quit) return;
  // Ordered: the commands before it complete and answer first. The hook ends the process on
  // the main thread's next turn, after this answer has been sent on its way.
  table.add_ordered("quit", [quit = hooks.quit](app::Agent&, const nlohmann::json& json) {
    ArgReader args(json);
    if (args.error()) return app::CommandResult::fail(*args.error());
    quit();
    return app::CommandResult::null();
  });
}

void AppAgentLink::invoke(const std::string& cmd, const nlohmann::json& args, AnswerCallback done) {
  auto* agent = agent_.load();
  if (!agent) return done(Answer::failure("the agent is starting"));
  agent->invoke(cmd, args, [done = std::move(done)](app::CommandResult result) {
    // The error is dereferenced only when the result is not ok.
    done(result.ok() ? Answer::success(std::move(result.value))
                     : Answer::failure(std::move(*result.error)));
  });
}

void AppAgentLink::open_links(const std::vector<std::string>& urls) {
  if (auto* agent = agent_.load()) agent->open_links(urls);
}

void AppAgentLink::disconnect_all() {
  if (auto* agent = agent_.load()) agent->disconnect_all();
}

void AppAgentLink::set_remote_paused(bool paused) {
  if (auto* agent = agent_.load()) agent->remote_control().set_paused(paused);
}

std::string AppAgentLink::service_url() const {
  auto* agent = agent_.load();
  // What lock() returns lives until the end of the full expression, so the address is copied out
  // before it goes.
  return agent ? agent->state().store->lock()->sorvelBackendUrl : std::string();
}

std::unique_ptr<AgentLink> link_agent(std::unique_ptr<app::Agent> agent) {
  return std::make_unique<AppAgentLink>(std::move(agent));
}

app::SetupOptions setup_options(const WindowHooks& hooks) {
  app::SetupOptions options;
  options.hooks.show_and_focus = hooks.show_and_focus;
  options.hooks.event_sink = [emit = hooks.emit](std::string_view name,
                                                 const EventPayload& payload) {
    // Without an emit hook the event is dropped.
    if (emit) emit(std::string(name), payload);
  };
  return options;
}

}  // namespace sorvel::shell
