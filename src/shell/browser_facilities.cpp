/*
 * Serves a page that runs in the user's own browser. An HTTP request is checked here first, then
 * sent by a coroutine on the given executor, and its outcome reaches the caller only through the
 * answer callback. The late link forwards the page's calls to an agent stored in an atomic
 * pointer, and copes with that pointer still being null. The HTTP scope is taken from the link's
 * service URL at each request.
 */
#include "shell/browser_facilities.hpp"

#include "core/args.hpp"
#include "net/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace sorvel::shell {
namespace {

namespace asio = boost::asio;

constexpr const char* kNoAutostart =
    "Start at login is not available when the agent runs without a desktop";

// Parameters are taken by value because the coroutine runs on after http() has returned;
// references to its locals would dangle.
asio::awaitable<void> send(asio::any_io_executor executor, std::string method, std::string url,
                           std::vector<net::HttpClient::Header> headers,
                           std::optional<std::string> body, AnswerCallback done) {
  net::HttpClient client(executor);
  // (No co_await inside ?: — GCC 12 miscompiles it.)
  Result<net::HttpClient::Response> result = Error{"no request"};
  if (method == "GET")
    result = co_await client.get(std::move(url), std::move(headers));
  else
    result = co_await client.post(std::move(url), std::move(headers), std::move(body));
  // Only a missing response is a failure. A 404 that arrives as a response is answered as a
  // success carrying status 404.
  if (!result) {
    done(Answer::failure(result.error()));
    co_return;
  }
  // "401 Unauthorized" → "Unauthorized".
  std::string status_text = result.value().status_text();
  // Only the first space counts, so "404 Not Found" gives "Not Found"; a text without a space
  // stays whole.
  if (auto space = status_text.find(' '); space != std::string::npos)
    status_text.erase(0, space + 1);
  nlohmann::json answer = {{"status", result.value().status},
                           {"statusText", status_text},
                           {"headers", nlohmann::json::object()},
                           {"body", result.value().body}};
  done(Answer::success(std::move(answer)));
}

}  // namespace

// Only the address of the agent link is kept, so the link must outlive this object.
BrowserFacilities::BrowserFacilities(asio::any_io_executor executor, const AgentLink& agent)
    : executor_(std::move(executor)), agent_(&agent) {}

void BrowserFacilities::http(const nlohmann::json& args, AnswerCallback done) {
  // Null when the key is absent, or when the arguments are not an object at all; the pointer
  // refers into args.
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  };
  const auto* method = field("method");
  const auto* url = field("url");
  if (!method || !method->is_string()) return done(Answer::failure("invalid argument method"));
  if (!url || !url->is_string()) return done(Answer::failure("invalid argument url"));
  const auto text = url->get<std::string>();
  if (!is_url_in_scope(text, http_scope_for(agent_->service_url())))
    return done(Answer::failure("url not allowed: " + text));
  const auto verb = method->get<std::string>();
  // The comparison is exact, so "get" is refused too.
  if (verb != "GET" && verb != "POST")
    return done(Answer::failure(verb + " requests are not available in the browser page"));
  std::vector<net::HttpClient::Header> headers;
  if (const auto* given = field("headers"); given && given->is_object()) {
    // One value that is not a string refuses the whole request, even under a content type name,
    // since the type is tested before the skip.
    for (const auto& [name, value] : given->items()) {
      if (!value.is_string()) return done(Answer::failure("invalid argument headers"));
      // The client sets the content type of its JSON body itself.
      if (name == "Content-Type" || name == "content-type") continue;
      headers.push_back({name, value.get<std::string>()});
    }
  }
  std::optional<std::string> body;
  // A null or other non-string body counts as no body, and send() ignores a body for GET.
  if (const auto* given = field("body"); given && given->is_string())
    body = given->get<std::string>();
  // Nobody waits on a detached coroutine. Refusals above answer before http() returns; from here
  // on send() owns the callback.
  asio::co_spawn(executor_,
                 send(executor_, verb, text, std::move(headers), std::move(body), std::move(done)),
                 asio::detached);
}

std::string BrowserFacilities::platform() const {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string BrowserFacilities::open_link(const std::string&) {
  return {};
}

std::string BrowserFacilities::autostart_enable() {
  return kNoAutostart;
}

std::string BrowserFacilities::autostart_disable() {
  return kNoAutostart;
}

void register_windowless_commands(app::CommandTable& table) {
  table.add_ordered("resize_window", [](app::Agent&, const nlohmann::json& json) {
    // The values are read only so that the reader can report bad arguments; nothing is resized.
    ArgReader args(json);
    (void)args.u32("width");
    (void)args.u32("height");
    if (args.error()) return app::CommandResult::fail(*args.error());
    return app::CommandResult::null();
  });
  table.add_ordered("minimize_window", [](app::Agent&, const nlohmann::json& json) {
    ArgReader args(json);
    if (args.error()) return app::CommandResult::fail(*args.error());
    return app::CommandResult::null();
  });
}

void LateAgentLink::invoke(const std::string& cmd, const nlohmann::json& args,
                           AnswerCallback done) {
  // Loaded once, so the null check and the call use the same pointer.
  auto* agent = agent_.load();
  if (!agent) return done(Answer::failure("the agent is starting"));
  agent->invoke(cmd, args, [done = std::move(done)](app::CommandResult result) {
    done(result.ok() ? Answer::success(std::move(result.value))
                     : Answer::failure(std::move(*result.error)));
  });
}

// Links that come before an agent is attached are dropped, not queued.
void LateAgentLink::open_links(const std::vector<std::string>& urls) {
  if (auto* agent = agent_.load()) agent->open_links(urls);
}

void LateAgentLink::disconnect_all() {
  if (auto* agent = agent_.load()) agent->disconnect_all();
}

void LateAgentLink::set_remote_paused(bool paused) {
  if (auto* agent = agent_.load()) agent->remote_control().set_paused(paused);
}

std::string LateAgentLink::service_url() const {
  auto* agent = agent_.load();
  // The URL is copied out in the same expression as lock(), before the temporary it returns is
  // destroyed.
  return agent ? agent->state().store->lock()->sorvelBackendUrl : std::string();
}

}  // namespace sorvel::shell
