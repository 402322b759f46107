#include "shell/loopback/loopback_page.hpp"

#include "core/json_depth.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "net/server.hpp"
#include "shell/loopback/loopback_rules.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace sorvel::shell {
namespace {

namespace asio = boost::asio;

// Sent by the page between its messages so that an idle page is told from a vanished one.
constexpr std::string_view kKeepAlive = R"({"kind":"keepalive"})";
constexpr std::string_view kRefusedKey = R"({"refused":"key"})";

// A refused request also ends its connection: a refusal never keeps a place open.
net::HttpResponse refusal(int status, std::string text) {
  auto response = net::HttpResponse::text(status, std::move(text));
  response.headers.emplace_back("Cache-Control", "no-store");
  response.close = true;
  return response;
}

// One page in a browser: its WebSocket, written on the socket's strand.
class SocketPage final : public PageTransport {
 public:
  SocketPage(std::shared_ptr<net::WsConnection> socket, asio::any_io_executor strand)
      : socket_(socket), strand_(std::move(strand)) {}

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

std::string answer_text(const JsonValue& id, const Answer& answer) {
  JsonValue out = JsonValue::object();
  out["id"] = id;
  out[answer.ok ? "ok" : "error"] = answer.value;
  return compact_json(out);
}

class LoopbackServer final : public LoopbackPage,
                             public std::enable_shared_from_this<LoopbackServer> {
 public:
  LoopbackServer(asio::io_context& ioc, AgentLink& agent, ShellFacilities& facilities,
                 const AssetTable& assets, std::string csp, LoopbackOptions options)
      : ioc_(ioc),
        core_(
            agent, facilities, [&ioc](std::function<void()> fn) { asio::post(ioc, std::move(fn)); },
            "main"),
        assets_(assets),
        csp_(std::move(csp)),
        options_(options),
        access_(options.access) {}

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
    auto server_options = net::ServerOptions::on({"127.0.0.1"}, options_.port);
    server_options.max_connections = options_.max_connections;
    server_options.request_timeout = options_.unproven_timeout;
    server_options.unproven_lifetime = options_.unproven_timeout;
    server_options.reserved_connections = options_.reserved_connections;
    server_options.make_room = true;
    auto started =
        net::Server::start(ioc_.get_executor(), std::move(server_options), std::move(handlers));
    if (!started) return started.error_text;
    server_ = started.server;
    return {};
  }

  std::uint16_t port() const override { return server_->port(); }

  std::string open_url() override {
    std::string key;
    {
      std::lock_guard lock(mutex_);
      key = access_.make_key(PageAccess::Clock::now());
    }
    return "http://127.0.0.1:" + std::to_string(port()) + "/#key=" + key;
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
    if (!host || !is_loopback_host(*host)) return refusal(403, "forbidden");
    return std::nullopt;
  }

  struct Hello {
    std::string answer;
    std::optional<std::string> session;  // none: refused
  };
  // The first message of a socket: the key of its URL or the session it was traded for.
  Hello hello(const std::string& text) {
    const auto read = read_page_hello(text);
    if (!read) return {std::string(kRefusedKey), std::nullopt};
    const auto now = PageAccess::Clock::now();
    std::lock_guard lock(mutex_);
    if (read->with == PageHello::With::session) {
      if (access_.resume(read->secret, now)) return welcome(read->secret);
      return {R"({"refused":"session"})", std::nullopt};
    }
    if (auto session = access_.trade_key(read->secret, now)) return welcome(*session);
    return {std::string(kRefusedKey), std::nullopt};
  }
  // The page's keep-alive comes three times within the idle bound.
  Hello welcome(const std::string& session) const {
    const auto every =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_timeout / 3);
    JsonValue answer = {{"hello", {{"keepAliveMs", every.count()}, {"session", session}}}};
    return {compact_json(answer), session};
  }
  // An open page keeps its session in use.
  void touch(const std::string& session) {
    std::lock_guard lock(mutex_);
    (void)access_.resume(session, PageAccess::Clock::now());
  }

  net::HttpResponse serve(const net::HttpRequest& request) {
    if (auto refused = foreign(request)) return *refused;
    if (request.method != "GET") return refusal(405, "method not allowed");
    // The files hold no secret: the bridge asks for the key.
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

  net::UpgradeDecision upgrade(const net::HttpRequest& request) {
    if (auto refused = foreign(request)) return net::UpgradeDecision::refuse(refused->status);
    if (request.path() != kBridgePath) return net::UpgradeDecision::refuse(404);
    auto origin = request.header("origin");
    if (!origin || !is_same_origin(*origin, *request.header("host")))
      return net::UpgradeDecision::refuse(403);
    std::weak_ptr<LoopbackServer> weak = weak_from_this();
    auto decision = net::UpgradeDecision::accept(
        [weak, prove = request.prove](
            std::shared_ptr<net::WsConnection> socket) -> asio::awaitable<void> {
          if (auto me = weak.lock()) co_await me->run_page(std::move(socket), prove);
        });
    decision.limits.max_message = options_.max_message;
    decision.limits.write_timeout = options_.write_timeout;
    decision.limits.max_queued_bytes = options_.max_queued_bytes;
    return decision;
  }

  // One page's messages until its socket ends or stays silent for the idle timeout; first its
  // key or session, within the short bound.
  // Its connection is proven once in: it then holds one of the places kept for pages.
  asio::awaitable<void> run_page(std::shared_ptr<net::WsConnection> socket,
                                 std::function<void()> prove) {
    auto first =
        co_await socket->read(std::chrono::steady_clock::now() + options_.unproven_timeout);
    if (first.kind == net::Frame::Kind::error) co_return;
    // A binary or a close frame first is not a hello either.
    auto greeting = first.is_text() ? hello(first.data) : Hello{std::string(kRefusedKey), {}};
    // Proven before the answer goes out: a key is spent once traded, so a socket crowded out
    // while its session is on the way would leave the page with neither.
    if (greeting.session && prove) prove();
    auto written = co_await socket->write_text(std::move(greeting.answer));
    if (written || !greeting.session) {
      socket->drop();
      co_return;
    }
    const std::string session = *greeting.session;
    auto strand = co_await asio::this_coro::executor;
    auto page = std::make_shared<SocketPage>(socket, strand);
    core_.attach(*page);
    ++open_pages_;
    for (;;) {
      auto frame = co_await socket->read(std::chrono::steady_clock::now() + options_.idle_timeout);
      if (frame.kind == net::Frame::Kind::error && frame.error == asio::error::timed_out)
        log::info("[Settings] a page went silent: its socket is closed");
      if (!frame.is_text()) break;
      touch(session);
      if (frame.data == kKeepAlive) continue;
      JsonValue id = nullptr;
      if (!json_depth_within(frame.data)) {
        page->send(answer_text(id, Answer::failure("invalid message")));
        continue;
      }
      auto message = JsonValue::parse(frame.data, nullptr, false);
      if (message.is_object() && message.contains("id")) id = message["id"];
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

  std::mutex mutex_;  // of access_: open_url comes from any thread
  PageAccess access_;
};

}  // namespace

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

std::string loopback_content_security_policy(std::string_view window_csp) {
  std::string csp(window_csp);
  constexpr std::string_view kNone = "connect-src 'none'";
  if (auto at = csp.find(kNone); at != std::string::npos)
    return csp.replace(at, kNone.size(), "connect-src 'self'");
  return csp + "; connect-src 'self'";
}

}  // namespace sorvel::shell
