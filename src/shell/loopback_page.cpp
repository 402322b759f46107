/*
 * Serves the embedded page over HTTP and carries its messages over a WebSocket, with both entry
 * points running the same peer and Host checks. A browser first requests kOpenPath with a key from
 * open_url, gets a session cookie in return, and then needs that cookie for the files and for the
 * upgrade. An accepted socket runs run_page, which passes each message to the WindowCore and sends
 * the answers back through a SocketPage. Keys and sessions are shared between threads under one
 * mutex, and the count of open pages is atomic.
 */
#include "shell/loopback_page.hpp"

#include "core/json_depth.hpp"
#include "core/json_text.hpp"
#include "net/server.hpp"
#include "shell/loopback_rules.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace sorvel::shell {
namespace {

namespace asio = boost::asio;

// Sent by the page between its messages so that an idle page is told from a vanished one.
constexpr std::string_view kKeepAlive = R"({"kind":"keepalive"})";
// Sessions are made only by trading a key; a few are plenty for one user's browsers.
constexpr std::size_t kMaxSessions = 32;

// Marked no-store so that the browser does not keep a refusal and show it again once the user has
// a session.
net::HttpResponse refusal(int status, std::string text) {
  auto response = net::HttpResponse::text(status, std::move(text));
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

// One page in a browser: its WebSocket, written on the socket's strand.
class SocketPage final : public PageTransport {
 public:
  // Only a weak reference to the socket is kept, so a page object held by a pending answer does
  // not keep a finished connection alive.
  SocketPage(std::shared_ptr<net::WsConnection> socket, asio::any_io_executor strand)
      : socket_(socket), strand_(std::move(strand)) {}

  // Posting lets a caller on any thread send without touching the socket itself. The text is moved
  // into the task, and it is dropped silently if the socket is gone by the time the task runs.
  void send(std::string text) {
    asio::post(strand_, [weak = socket_, text = std::move(text)]() mutable {
      if (auto socket = weak.lock()) socket->send_text(std::move(text));
    });
  }
  void deliver_event(const std::string& name, const JsonValue& payload) override {
    JsonValue event = JsonValue::object();
    event["event"] = name;
    event["payload"] = payload;
    send(compact_json(event));
  }
  // No window of its own: dragging and maximizing answer null and do nothing (the default).

 private:
  std::weak_ptr<net::WsConnection> socket_;
  asio::any_io_executor strand_;
};

// The id is echoed so that the page can match the answer to its request. The value goes under "ok"
// or "error", for example {"id":7,"ok":true}.
std::string answer_text(const JsonValue& id, const Answer& answer) {
  JsonValue out = JsonValue::object();
  out["id"] = id;
  out[answer.ok ? "ok" : "error"] = answer.value;
  return compact_json(out);
}

class LoopbackServer final : public LoopbackPage,
                             public std::enable_shared_from_this<LoopbackServer> {
 public:
  // The core is given a function that posts to ioc, so work it hands over runs on the io_context's
  // thread and not inside the caller.
  LoopbackServer(asio::io_context& ioc, AgentLink& agent, ShellFacilities& facilities,
                 const AssetTable& assets, std::string csp, LoopbackOptions options)
      : ioc_(ioc),
        core_(
            agent, facilities, [&ioc](std::function<void()> fn) { asio::post(ioc, std::move(fn)); },
            "main"),
        assets_(assets),
        csp_(std::move(csp)),
        options_(options) {}

  // The handlers hold weak references because this object owns server_ through a shared pointer;
  // strong ones would form a cycle and neither would be freed. A request that arrives after the
  // object is gone is answered with 503. Returns the error text, empty on success.
  std::string listen(std::shared_ptr<LoopbackServer> self) {
    std::weak_ptr<LoopbackServer> weak = self;
    net::ServerHandlers handlers;
    handlers.http = [weak](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
      auto me = weak.lock();
      if (!me) co_return refusal(503, "stopped");
      co_return me->serve(request);
    };
    handlers.upgrade =
        [weak](const net::HttpRequest& request) -> asio::awaitable<net::UpgradeDecision> {
      auto me = weak.lock();
      if (!me) co_return net::UpgradeDecision::refuse(503);
      co_return me->upgrade(request);
    };
    auto started = net::Server::start(ioc_.get_executor(),
                                      net::ServerOptions::on({"127.0.0.1"}, options_.port),
                                      std::move(handlers));
    if (!started) return started.error_text;
    server_ = started.server;
    return {};
  }

  // Needs a successful listen(), as server_ is null before that. start() hands out the page only
  // in that case.
  std::uint16_t port() const override { return server_->port(); }

  std::string open_url() override {
    auto key = random_secret();
    {
      // The key is made before the lock is taken, so the mutex covers only the change to the
      // deque. Adding at the back and trimming at the front drops the oldest unused link first.
      std::lock_guard lock(mutex_);
      keys_.push_back(key);
      while (keys_.size() > options_.max_open_keys) keys_.pop_front();
    }
    return "http://127.0.0.1:" + std::to_string(port()) + kOpenPath + "?key=" + key;
  }

  void post_event(std::string name, JsonValue payload) override {
    core_.post_event(std::move(name), std::move(payload));
  }

  std::size_t open_pages() const override { return open_pages_.load(); }

  void stop() override {
    if (server_) server_->stop();
  }

 private:
  // The refusal for a request from outside this user's loopback, if it is one.
  std::optional<net::HttpResponse> foreign(const net::HttpRequest& request) const {
    if (!is_loopback_client(request.remote_address)) return refusal(403, "forbidden");
    auto host = request.header("host");
    // A missing Host is refused like a foreign one. Later code counts on this: upgrade() reads the
    // header without checking again that it is there.
    if (!host || !is_loopback_host(*host)) return refusal(403, "forbidden");
    return std::nullopt;
  }

  bool has_session(const net::HttpRequest& request) {
    auto cookies = request.header("cookie");
    if (!cookies) return false;
    auto value = cookie_value(*cookies, kSessionCookie);
    if (!value) return false;
    std::lock_guard lock(mutex_);
    // The cookie is compared with each stored session through secrets_equal, so the time of one
    // comparison does not tell how much of a guess was right.
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const std::string& s) { return secrets_equal(s, *value); });
  }

  // The key of an /open request, used up when it is one of ours.
  bool take_key(const net::HttpRequest& request) {
    auto target = boost::urls::parse_origin_form(request.target);
    if (!target) return false;
    auto param = target->params().find("key");
    // Both "/open" without the parameter and "/open?key" without a value stop here, before the
    // lock is taken.
    if (param == target->params().end() || !(*param).has_value) return false;
    const std::string key = (*param).value;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(keys_.begin(), keys_.end(),
                           [&](const std::string& k) { return secrets_equal(k, key); });
    if (it == keys_.end()) return false;
    // Erased under the same lock as the search, so two requests with the same key cannot both
    // succeed.
    keys_.erase(it);
    return true;
  }

  net::HttpResponse serve(const net::HttpRequest& request) {
    if (auto refused = foreign(request)) return *refused;
    if (request.method != "GET") return refusal(405, "method not allowed");
    // Handled ahead of the session check, because a browser following a fresh link has no cookie
    // yet.
    if (request.path() == kOpenPath) {
      if (!take_key(request))
        return refusal(403, "This link has been used or is not valid: open the settings again.");
      auto session = random_secret();
      {
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
        while (sessions_.size() > kMaxSessions) sessions_.pop_front();
      }
      net::HttpResponse response;
      // 303 makes the browser fetch "/" with a new GET, so the address with the key in it is
      // replaced by a clean one. The cookie arrives with this same response and is therefore
      // already set for that request.
      response.status = 303;
      response.headers = {{"Location", "/"},
                          {"Set-Cookie", std::string(kSessionCookie) + "=" + session +
                                             "; Path=/; HttpOnly; SameSite=Strict"},
                          {"Cache-Control", "no-store"},
                          {"Referrer-Policy", "no-referrer"}};
      return response;
    }
    if (!has_session(request)) return refusal(403, "forbidden");
    auto served = serve_asset(assets_, request.path());
    if (!served) return refusal(404, "not found");
    net::HttpResponse response;
    response.status = 200;
    response.body = std::move(served->body);
    response.headers = {{"Content-Type", served->content_type},
                        {"Content-Security-Policy", csp_},
                        {"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Referrer-Policy", "no-referrer"}};
    return response;
  }

  // The checks run from the general to the specific: peer and Host, path, session, then Origin.
  // The Origin matters even with a valid cookie, since browsers let a page of another origin open
  // a WebSocket and name that origin in the header.
  net::UpgradeDecision upgrade(const net::HttpRequest& request) {
    if (auto refused = foreign(request)) return net::UpgradeDecision::refuse(refused->status);
    if (request.path() != kBridgePath) return net::UpgradeDecision::refuse(404);
    if (!has_session(request)) return net::UpgradeDecision::refuse(403);
    auto origin = request.header("origin");
    if (!origin || !is_same_origin(*origin, *request.header("host")))
      return net::UpgradeDecision::refuse(403);
    // The accept callback runs later, so it holds a weak reference and does nothing if the server
    // object has gone. While a page runs, its local shared pointer keeps the object alive.
    std::weak_ptr<LoopbackServer> weak = weak_from_this();
    auto decision = net::UpgradeDecision::accept(
        [weak](std::shared_ptr<net::WsConnection> socket) -> asio::awaitable<void> {
          if (auto me = weak.lock()) co_await me->run_page(std::move(socket));
        });
    // The limits are set on the decision itself, so they apply to this socket from its start.
    decision.limits.max_message = options_.max_message;
    decision.limits.write_timeout = options_.write_timeout;
    decision.limits.max_queued_bytes = options_.max_queued_bytes;
    return decision;
  }

  // One page's messages until its socket ends or stays silent for the idle timeout.
  asio::awaitable<void> run_page(std::shared_ptr<net::WsConnection> socket) {
    auto strand = co_await asio::this_coro::executor;
    auto page = std::make_shared<SocketPage>(socket, strand);
    // The core gets the page by reference, so attach and detach must enclose the loop and the page
    // must live until after the detach.
    core_.attach(*page);
    ++open_pages_;
    for (;;) {
      // The deadline is worked out anew for each read, so any frame, a keep-alive included, gives
      // the page another full idle_timeout.
      auto frame = co_await socket->read(std::chrono::steady_clock::now() + options_.idle_timeout);
      // A timeout, a close and a binary frame all end the page here, as only text continues.
      if (!frame.is_text()) break;
      if (frame.data == kKeepAlive) continue;
      JsonValue id = nullptr;
      // Depth is checked on the raw text before parsing, so deeply nested input never reaches the
      // recursive handling of a JSON value. The id has not been read at this point, so this answer
      // carries null.
      if (!json_depth_within(frame.data)) {
        page->send(answer_text(id, Answer::failure("invalid message")));
        continue;
      }
      auto message = JsonValue::parse(frame.data, nullptr, false);
      // The message is parsed here only to find its id; the core receives the original text.
      // Without an object or an "id" member the id stays null, and an answer is still sent.
      if (message.is_object() && message.contains("id")) id = message["id"];
      // The callback owns a share of the page and a copy of the id, so an answer may come after
      // the loop has ended. By then the socket may be gone, and send() drops the text.
      core_.handle_message(*page, frame.data,
                           [page, id](Answer answer) { page->send(answer_text(id, answer)); });
    }
    --open_pages_;
    core_.detach(*page);
  }

  asio::io_context& ioc_;
  WindowCore core_;
  const AssetTable& assets_;
  std::string csp_;
  LoopbackOptions options_;
  std::shared_ptr<net::Server> server_;
  std::atomic<std::size_t> open_pages_{0};

  std::mutex mutex_;  // keys and sessions: open_url comes from any thread
  std::deque<std::string> keys_;
  std::deque<std::string> sessions_;
};

}  // namespace

// The object is created through make_shared because upgrade() calls weak_from_this(), which needs
// a shared owner. On failure only the error is returned and the server object is released.
LoopbackPage::Started LoopbackPage::start(asio::io_context& ioc, AgentLink& agent,
                                          ShellFacilities& facilities, const AssetTable& assets,
                                          std::string csp, LoopbackOptions options) {
  auto server =
      std::make_shared<LoopbackServer>(ioc, agent, facilities, assets, std::move(csp), options);
  Started started;
  started.error = server->listen(server);
  if (started.error.empty()) started.page = server;
  return started;
}

// A policy containing connect-src 'none' has that directive replaced in place, since browsers
// ignore a second directive of the same name and appending would leave 'none' in force. Otherwise
// the directive is added at the end: "default-src 'self'" becomes "default-src 'self'; connect-src
// 'self'".
std::string loopback_content_security_policy(std::string_view window_csp) {
  std::string csp(window_csp);
  constexpr std::string_view kNone = "connect-src 'none'";
  if (auto at = csp.find(kNone); at != std::string::npos)
    return csp.replace(at, kNone.size(), "connect-src 'self'");
  return csp + "; connect-src 'self'";
}

}  // namespace sorvel::shell
