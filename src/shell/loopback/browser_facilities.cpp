/*
 * Carries out shell operations for a page shown in a browser. http() has the request read against
 * the scope of the agent's current service URL, then spawns send() on the executor, which performs
 * it and reports through the callback. Opening a link succeeds without any action, and switching
 * autostart on or off is refused.
 */
#include "shell/loopback/browser_facilities.hpp"

#include "net/http_client.hpp"
#include "shell/page/page_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace sorvel::shell {
namespace {

namespace asio = boost::asio;

constexpr const char* kNoAutostart =
    "Start at login is not available when the agent runs without a desktop";

// Takes its arguments by value because the coroutine outlives the http() call that spawned it;
// references to that call's locals would dangle.
asio::awaitable<void> send(asio::any_io_executor executor, PageHttpRequest request,
                           AnswerCallback done) {
  net::HttpClient client(executor);
  std::vector<net::HttpClient::Header> headers;
  for (auto& [name, value] : request.headers) headers.push_back({name, value});
  auto result = co_await client.request(std::move(request.method), std::move(request.url),
                                        std::move(headers), std::move(request.body));
  if (!result) {
    done(Answer::failure(result.error()));
    co_return;
  }
  // "401 Unauthorized" → "Unauthorized".
  std::string status_text = result.value().status_text();
  if (auto space = status_text.find(' '); space != std::string::npos)
    status_text.erase(0, space + 1);
  // Starts as an object so that a response without headers gives {} and not null.
  nlohmann::json response_headers = nlohmann::json::object();
  for (const auto& h : result.value().headers) response_headers[h.name] = h.value;
  nlohmann::json answer = {{"status", result.value().status},
                           {"statusText", status_text},
                           {"headers", std::move(response_headers)},
                           {"body", result.value().body}};
  done(Answer::success(std::move(answer)));
}

}  // namespace

// Keeps only the address of `agent`, which must therefore outlive this object.
BrowserFacilities::BrowserFacilities(asio::any_io_executor executor, const AgentLink& agent)
    : executor_(std::move(executor)), agent_(&agent) {}

void BrowserFacilities::http(const nlohmann::json& args, AnswerCallback done) {
  auto request = read_page_http_request(args, http_scope_for(agent_->service_url()));
  if (!request) return done(Answer::failure(request.error()));
  // Nothing awaits the coroutine, so `done` is the only way its result gets out. It runs on the
  // executor, whereas a refused request is answered directly in the caller.
  asio::co_spawn(executor_, send(executor_, std::move(request.value()), std::move(done)),
                 asio::detached);
}

std::string BrowserFacilities::platform() const {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

Result<void> BrowserFacilities::open_link(const std::string&) {
  return {};
}

Result<void> BrowserFacilities::autostart_enable() {
  return Error{kNoAutostart, ErrorKind::refused};
}

Result<void> BrowserFacilities::autostart_disable() {
  return Error{kNoAutostart, ErrorKind::refused};
}

}  // namespace sorvel::shell
