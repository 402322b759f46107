// The accept loops and the per-connection HTTP / WebSocket dispatch of net::Server.

#include "net/server.hpp"

#include "net/detail/beast_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace sorvel::net {

// Accepts TCP connections on every configured address and answers HTTP requests or WebSocket
// upgrades through the caller's handlers. Server::start() binds in init() and then spawns an
// accept_loop() per listener; each accepted socket goes to serve(), which does the TLS handshake
// if there is a certificate, and on to serve_stream(), which reads requests until the connection
// ends or becomes a WebSocket. Beast messages are converted at the edges, so handlers see only
// HttpRequest and HttpResponse. Live connections register a dropper in a table under a mutex,
// which is how stop() reaches sockets that belong to other strands.
std::string_view HttpRequest::path() const {
  std::string_view t = target;
  // Without a '?' find gives npos and substr returns the whole target; "/ws?x=1" gives "/ws". The
  // view points into target, so it must not outlive the request.
  return t.substr(0, t.find('?'));
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

HttpResponse HttpResponse::json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

HttpResponse HttpResponse::text(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// A set handler is what marks the decision as accepted: serve_stream() looks at the handler alone
// and reads refusal only when there is none.
UpgradeDecision UpgradeDecision::accept(WsHandler handler) {
  UpgradeDecision d;
  d.handler = std::move(handler);
  return d;
}

UpgradeDecision UpgradeDecision::refuse(int status, std::string body) {
  UpgradeDecision d;
  d.refusal = HttpResponse::text(status, std::move(body));
  return d;
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using detail::TlsStream;
// Completions arrive as a tuple that starts with the error code instead of an exception, so the
// coroutines below test errors by hand.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Copies everything out of the Beast message. serve_stream() still needs req afterwards, for its
// version, its keep-alive wish and the WebSocket handshake. Repeated header fields stay separate
// entries, in order.
HttpRequest to_request(const http::request<http::string_body>& req, const std::string& remote) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = req.body();
  out.remote_address = remote;
  return out;
}

http::response<http::string_body> to_beast(const HttpResponse& res, unsigned version,
                                           bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  // insert, unlike set, keeps fields with the same name, so a handler can send a header more than
  // once.
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  out.body() = res.body;
  out.keep_alive(keep_alive);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  out.prepare_payload();
  return out;
}

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor ex, ServerOptions options, ServerHandlers handlers)
      : ex_(std::move(ex)), options_(std::move(options)), handlers_(std::move(handlers)) {}

  error_code init(std::string& error_text) {
    error_code ec;
    if (!options_.tls_cert_file.empty() && !options_.tls_key_file.empty()) {
      tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(options_.tls_cert_file, ec);
      if (!ec) tls_->use_private_key_file(options_.tls_key_file, asio::ssl::context::pem, ec);
      if (ec) {
        error_text = "tls: " + ec.message();
        return ec;
      }
    }
    // An ephemeral port is taken on the first address; the others must get the same one,
    // which can be in use there, so a few fresh ports are tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
      acceptors_.clear();
      port_ = options_.port;
      ec = bind_all(error_text);
      if (!ec || options_.port != 0) break;
    }
    if (ec) acceptors_.clear();
    return ec;
  }

  void run() {
    for (auto& acceptor : acceptors_) {
      places_.push_back(std::make_unique<Places>(
          options_.max_connections, options_.reserved_connections, options_.make_room));
      asio::co_spawn(acceptor->get_executor(),
                     accept_loop(shared_from_this(), acceptor.get(), places_.back().get()),
                     asio::detached);
    }
  }

  std::uint16_t port() const override { return port_; }
  bool tls() const override { return tls_ != nullptr; }

  void stop() override {
    // The droppers are copied out and called after the lock is released, because live_ can change
    // meanwhile and untrack() takes the same mutex.
    std::vector<std::function<void()>> droppers;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      for (auto& [id, drop] : live_) droppers.push_back(drop);
    }
    for (auto& acceptor : acceptors_) {
      // An acceptor is not thread-safe, so it is closed on its own strand, where its accept loop
      // runs. The close ends the pending accept with an error, and the loop returns.
      asio::post(acceptor->get_executor(), [a = acceptor] {
        error_code ignored;
        a->close(ignored);
      });
    }
    for (auto& drop : droppers) drop();
  }

 private:
  error_code bind_all(std::string& error_text) {
    for (const auto& address : options_.addresses) {
      error_code ec;
      auto ip = asio::ip::make_address(address, ec);
      if (ec) {
        error_text = "bad listen address " + address;
        return ec;
      }
      auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(ex_));
      tcp::endpoint endpoint(ip, port_);
      acceptor->open(endpoint.protocol(), ec);
#ifndef _WIN32
      // A port asked for by number can be taken again while connections of the listener that
      // had it linger (TIME_WAIT). Windows allows that by default, and its SO_REUSEADDR would
      // also let this bind a port another program listens on.
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
#endif
      if (!ec && ip.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        error_text = "listen on " + address + ":" + std::to_string(port_) + ": " + ec.message();
        return ec;
      }
      port_ = acceptor->local_endpoint().port();
      acceptors_.push_back(std::move(acceptor));
    }
    return {};
  }

  // Registers a way to drop a live connection; the returned id unregisters it.
  std::optional<std::uint64_t> track(std::function<void()> drop) {
    std::lock_guard lock(mutex_);
    if (stopped_) return std::nullopt;
    auto id = next_id_++;
    live_.emplace(id, std::move(drop));
    return id;
  }

  void untrack(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    live_.erase(id);
  }

  // The places of one listener's connections: at most max_connections, of which unproven
  // ones may hold all but reserved_connections.
  class Places {
   public:
    using Clock = std::chrono::steady_clock;
    // One connection's place; given back when it ends or is made room from.
    struct Place {
      Places* owner;               // the server's, which outlives its connections
      std::function<void()> drop;  // set once the connection can be closed
      Clock::time_point active;    // when it was accepted or last sent a request
      bool proven = false;
      bool held = true;  // false once given back
    };

    Places(std::size_t cap, std::size_t reserved, bool make_room)
        : cap_(cap), reserved_(cap == 0 ? 0 : std::min(reserved, cap - 1)), make_room_(make_room) {}

    // A place for a new connection, or none (it is closed). Making room closes another one.
    std::shared_ptr<Place> take() {
      std::function<void()> crowded_out;
      std::shared_ptr<Place> place;
      {
        std::lock_guard lock(mutex_);
        if (cap_ != 0 && !has_room()) {
          auto oldest = make_room_ ? oldest_unproven() : unproven_.end();
          if (oldest == unproven_.end()) return nullptr;
          crowded_out = (*oldest)->drop;
          (*oldest)->held = false;
          unproven_.erase(oldest);
        }
        place = std::make_shared<Place>();
        place->owner = this;
        place->active = Clock::now();
        unproven_.push_back(place);
      }
      if (crowded_out) crowded_out();
      return place;
    }

    void set_drop(Place& place, std::function<void()> drop) {
      std::lock_guard lock(mutex_);
      place.drop = std::move(drop);
    }

    void touch(Place& place) {
      std::lock_guard lock(mutex_);
      place.active = Clock::now();
    }

    void prove(Place& place) {
      std::lock_guard lock(mutex_);
      if (!place.held || place.proven) return;
      place.proven = true;
      ++proven_;
      erase_unproven(place);
    }

    bool proven(Place& place) {
      std::lock_guard lock(mutex_);
      return place.proven;
    }

    void give_back(Place& place) {
      std::lock_guard lock(mutex_);
      if (!place.held) return;
      place.held = false;
      if (place.proven) {
        --proven_;
      } else {
        erase_unproven(place);
      }
    }

   private:
    bool has_room() const {
      const auto unproven = unproven_.size();
      return unproven + proven_ < cap_ && unproven < cap_ - reserved_;
    }
    std::vector<std::shared_ptr<Place>>::iterator oldest_unproven() {
      return std::min_element(unproven_.begin(), unproven_.end(),
                              [](const auto& a, const auto& b) { return a->active < b->active; });
    }
    void erase_unproven(Place& place) {
      auto it = std::find_if(unproven_.begin(), unproven_.end(),
                             [&](const auto& p) { return p.get() == &place; });
      if (it != unproven_.end()) unproven_.erase(it);
    }

    const std::size_t cap_;
    const std::size_t reserved_;
    const bool make_room_;
    std::mutex mutex_;
    std::size_t proven_ = 0;
    std::vector<std::shared_ptr<Place>> unproven_;  // a handful: at most cap_
  };
  using Place = Places::Place;

  static asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self,
                                           tcp::acceptor* acceptor, Places* places) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(self->ex_), use_tuple);
      if (ec) {
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        // e.g. too many open files: pause briefly, then keep accepting
        asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      error_code ignored;
      auto place = places->take();
      if (!place) {
        socket.close(ignored);  // at once: a held slot would be a descriptor kept for nothing
        continue;
      }
      // Small messages go out at once: Nagle's wait for an ACK is latency on a request path.
      socket.set_option(tcp::no_delay(true), ignored);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(self, std::move(socket), place),
                     [self, place](std::exception_ptr) { place->owner->give_back(*place); });
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<ServerImpl> self, tcp::socket socket,
                                     std::shared_ptr<Place> place) {
    error_code ignored;
    auto remote = socket.remote_endpoint(ignored).address().to_string();
    beast::tcp_stream stream(std::move(socket));
    if (!self->tls_) {
      co_await self->serve_stream(std::move(stream), remote, place);
      co_return;
    }
    TlsStream tls(std::move(stream), *self->tls_);
    beast::get_lowest_layer(tls).expires_after(self->options_.request_timeout);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await self->serve_stream(std::move(tls), remote, place);
  }

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream stream, std::string remote,
                                     std::shared_ptr<Place> place) {
    // stop(), making room and the bound on an unproven life reach the connection through this
    // record: its HTTP stream, then its WebSocket. Only touched on this strand.
    struct Live {
      beast::tcp_stream* stream = nullptr;
      std::weak_ptr<WsConnection> ws;
    };
    auto live = std::make_shared<Live>(Live{&beast::get_lowest_layer(stream), {}});
    auto ex = live->stream->get_executor();
    auto drop = [ex, live] {
      asio::dispatch(ex, [live] {
        if (live->stream) live->stream->close();
        if (auto ws = live->ws.lock()) ws->drop();
      });
    };
    auto& places = *place->owner;
    places.set_drop(*place, drop);
    auto id = track(drop);
    if (!id) co_return;
    // Given back however the connection ends, a handler's exception included.
    struct Untrack {
      ServerImpl* server;
      std::uint64_t id;
      std::shared_ptr<Live> live;
      ~Untrack() {
        live->stream = nullptr;
        live->ws.reset();
        server->untrack(id);
      }
    } untrack_at_end{this, *id, live};

    asio::steady_timer life(ex);
    if (options_.unproven_lifetime.count() > 0) {
      life.expires_after(options_.unproven_lifetime);
      life.async_wait([place, drop](error_code ec) {
        if (!ec && !place->owner->proven(*place)) drop();
      });
    }
    std::weak_ptr<Place> weak_place = place;
    auto prove = [weak_place] {
      if (auto p = weak_place.lock()) p->owner->prove(*p);
    };

    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::get_lowest_layer(stream).expires_after(options_.request_timeout);
      auto [rec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
      (void)n;
      if (rec) break;
      places.touch(*place);
      auto request = to_request(req, remote);
      request.prove = prove;
      if (beast::websocket::is_upgrade(req)) {
        // (No co_await inside ?: — GCC 12 miscompiles it.)
        UpgradeDecision decision = UpgradeDecision::refuse(404);
        if (handlers_.upgrade) decision = co_await handlers_.upgrade(request);
        if (!decision.handler) {
          auto res = to_beast(decision.refusal, req.version(), false);
          auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
          (void)wec, (void)wn;
          break;
        }
        // A client sends nothing after its upgrade request until it has the answer, so the
        // request alone (and no leftover bytes in the buffer) is handed to the handshake.
        live->stream = nullptr;
        auto accepted =
            co_await detail::accept_websocket(std::move(stream), std::move(req), decision.limits);
        if (accepted.error) co_return;
        auto conn = accepted.connection;
        live->ws = conn;
        if (stopped()) {
          conn->drop();
          co_return;
        }
        co_await decision.handler(std::move(conn));
        co_return;
      }
      HttpResponse response = HttpResponse::text(404, "not found");
      if (handlers_.http) response = co_await handlers_.http(std::move(request));
      bool keep_alive = req.keep_alive() && !response.close;
      auto res = to_beast(response, req.version(), keep_alive);
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      (void)wn;
      if (wec || !keep_alive) break;
    }
    error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  asio::any_io_executor ex_;
  ServerOptions options_;
  ServerHandlers handlers_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::unique_ptr<Places>> places_;  // one for each acceptor
  std::uint16_t port_ = 0;

  // Guards stopped_, next_id_ and live_, which are reached from many strands and from whatever
  // thread calls stop().
  std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> live_;
};

}  // namespace

Server::Started Server::start(asio::any_io_executor ex, ServerOptions options,
                              ServerHandlers handlers) {
  auto impl = std::make_shared<ServerImpl>(std::move(ex), std::move(options), std::move(handlers));
  Started started;
  started.error = impl->init(started.error_text);
  // On failure nothing has been spawned and server stays null, which is what Started's operator
  // bool reports.
  if (started.error) return started;
  impl->run();
  started.server = impl;
  return started;
}

}  // namespace sorvel::net
