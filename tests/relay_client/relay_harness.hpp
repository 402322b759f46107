#pragma once
// A scripted relay peer and recorders for the relay client's integration tests: a real server
// on loopback (net::Server), a runtime of two threads, and waits with generous bounds.

#include "core/items.hpp"
#include "net/server.hpp"
#include "relay_client/relay_client.hpp"
#include "support/async_test.hpp"
#include "support/channel_blocking.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::relay::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::kBound;

template <class T>
class BlockingQueue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  std::optional<T> pop(std::chrono::milliseconds bound = kBound) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
};

// Everything the client emitted and logged, in order, with the time it happened.
class Recorder {
 public:
  struct Entry {
    std::string kind;  // "event", "out" or "err"
    std::string name;  // event name, or the log line
    nlohmann::json payload;
    Clock::time_point at;
  };

  EmitFn emitter() {
    return [this](std::string_view name, const nlohmann::json& payload) {
      add({"event", std::string(name), payload, Clock::now()});
    };
  }
  LogFn logger() {
    return [this](LogStream stream, std::string_view line) {
      add({stream == LogStream::out ? "out" : "err", std::string(line), nullptr, Clock::now()});
    };
  }

  // Waits until `count` entries match, then returns all of them.
  std::vector<Entry> wait_for(const std::function<bool(const Entry&)>& match, std::size_t count = 1,
                              Clock::duration bound = kBound) {
    std::unique_lock lock(mutex_);
    std::vector<Entry> found;
    changed_.wait_for(lock, bound, [&] {
      found.clear();
      for (const auto& e : entries_) {
        if (match(e)) found.push_back(e);
      }
      return found.size() >= count;
    });
    return found;
  }
  std::vector<Entry> all() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count(const std::function<bool(const Entry&)>& match) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += match(e) ? 1 : 0;
    return n;
  }

 private:
  void add(Entry entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

inline std::function<bool(const Recorder::Entry&)> event(std::string name, nlohmann::json payload) {
  return [name = std::move(name), payload = std::move(payload)](const Recorder::Entry& e) {
    return e.kind == "event" && e.name == name && e.payload == payload;
  };
}
inline std::function<bool(const Recorder::Entry&)> line(std::string kind, std::string text) {
  return [kind = std::move(kind), text = std::move(text)](const Recorder::Entry& e) {
    return e.kind == kind && e.name == text;
  };
}
inline std::function<bool(const Recorder::Entry&)> line_starting(std::string kind,
                                                                 std::string prefix) {
  return [kind = std::move(kind), prefix = std::move(prefix)](const Recorder::Entry& e) {
    return e.kind == kind && e.name.rfind(prefix, 0) == 0;
  };
}

using Runtime = test::AsyncRuntime;

// One accepted relay connection as the service sees it.
struct PeerSession {
  net::HttpRequest request;
  std::shared_ptr<net::WsConnection> ws;
  BlockingQueue<net::Frame> frames;  // every frame the agent sent, ends with close/end
  BlockingQueue<std::string> pongs;  // payloads of pongs the agent sent
  BlockingQueue<std::string> pings;  // payloads of pings the agent sent
  Clock::time_point accepted_at;

  std::optional<std::string> text(std::chrono::milliseconds bound = kBound) {
    for (;;) {
      auto frame = frames.pop(bound);
      if (!frame) return std::nullopt;
      if (frame->is_text()) return frame->data;
      if (frame->kind != net::Frame::Kind::binary) return std::nullopt;
    }
  }
};

// The relay endpoint with a script: refuse with an HTTP status, or accept and record.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(Runtime& runtime, net::ServerOptions options = {}) : runtime_(runtime) {
    net::ServerHandlers handlers;
    handlers.upgrade = [this](const net::HttpRequest& request) { return decide(this, request); };
    started_ = net::Server::start(runtime.executor(), std::move(options), std::move(handlers));
    if (!started_) ADD_FAILURE() << "relay server: " << started_.error_text;
  }
  // Its coroutines point at it, so the runtime's threads stop before its members go.
  ~ScriptedRelay() {
    if (started_) started_->stop();
    runtime_.shutdown();
  }

  // Coroutines take their state by value: a capturing coroutine lambda would outlive its captures.
  static asio::awaitable<net::UpgradeDecision> decide(ScriptedRelay* self,
                                                      net::HttpRequest request) {
    self->attempts_.push({request, Clock::now()});
    int refuse = self->refuse_status_.load();
    if (refuse != 0) co_return net::UpgradeDecision::refuse(refuse);
    auto session = std::make_shared<PeerSession>();
    session->request = std::move(request);
    co_return net::UpgradeDecision::accept([self, session](std::shared_ptr<net::WsConnection> ws) {
      return serve(self, session, ws);
    });
  }

  static asio::awaitable<void> serve(ScriptedRelay* self, std::shared_ptr<PeerSession> session,
                                     std::shared_ptr<net::WsConnection> ws) {
    session->ws = ws;
    session->accepted_at = Clock::now();
    // A weak handle: the connection keeps its observer, and the session keeps the connection.
    ws->observe_control(
        [weak = std::weak_ptr(session)](net::Control kind, std::string_view payload) {
          auto session = weak.lock();
          if (!session) return;
          (kind == net::Control::pong ? session->pongs : session->pings).push(std::string(payload));
        });
    self->sessions_.push(session);
    if (!self->reading_) {
      // A service that stopped reading: the connection stays open, nothing is taken from it.
      asio::steady_timer parked(co_await asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ignored;
      co_await parked.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return;
    }
    asio::steady_timer pace(co_await asio::this_coro::executor);
    auto sleep = [&](Clock::duration d) -> asio::awaitable<void> {
      if (d <= Clock::duration::zero()) co_return;
      pace.expires_after(d);
      boost::system::error_code ignored;
      co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };
    co_await sleep(self->pause_.load());
    for (;;) {
      co_await sleep(self->gap_.load());
      auto frame = co_await ws->read();
      const bool last =
          frame.kind != net::Frame::Kind::text && frame.kind != net::Frame::Kind::binary;
      session->frames.push(std::move(frame));
      if (last) co_return;
    }
  }

  std::uint16_t port() const { return started_->port(); }
  std::string backend(const std::string& scheme = "ws",
                      const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port());
  }
  void refuse_with(int status) { refuse_status_ = status; }
  // Sessions accepted from now on are never read from.
  void stop_reading() { reading_ = false; }
  // Sessions accepted from now on read nothing for `pause`, then wait `gap` before each read.
  void read_at_pace(Clock::duration pause, Clock::duration gap) {
    pause_ = pause;
    gap_ = gap;
  }

  struct Attempt {
    net::HttpRequest request;
    Clock::time_point at;
  };
  std::optional<Attempt> next_attempt(std::chrono::milliseconds bound = kBound) {
    return attempts_.pop(bound);
  }
  std::shared_ptr<PeerSession> next_session(std::chrono::milliseconds bound = kBound) {
    auto s = sessions_.pop(bound);
    return s ? *s : nullptr;
  }
  std::size_t attempts_pending() const { return attempts_.size(); }

  void send(const std::shared_ptr<PeerSession>& s, std::string text) {
    EXPECT_FALSE(runtime_.run(s->ws->write_text(std::move(text))));
  }
  void close(const std::shared_ptr<PeerSession>& s, std::optional<std::uint16_t> code) {
    std::string no_reason;  // never a prvalue argument of a coroutine (GCC 12)
    runtime_.run(s->ws->close(code, std::move(no_reason)));
  }

 private:
  Runtime& runtime_;
  net::Server::Started started_;
  std::atomic<int> refuse_status_{0};
  std::atomic<bool> reading_{true};
  std::atomic<Clock::duration> pause_{Clock::duration::zero()};
  std::atomic<Clock::duration> gap_{Clock::duration::zero()};
  BlockingQueue<Attempt> attempts_;
  BlockingQueue<std::shared_ptr<PeerSession>> sessions_;
};

// Stands in for the OBS client: keeps every request the relay client hands it.
class RecordingGate final : public ObsGate {
 public:
  void forward(obs_cmd::Request request) override { requests.push(std::move(request)); }
  BlockingQueue<obs_cmd::Request> requests;
};

// The agent's side of the relay: the client task on a strand of the runtime, its command
// channel, and a recording OBS side.
class AgentSide {
 public:
  explicit AgentSide(Runtime& runtime,
                     RelayTiming timing = {std::chrono::milliseconds(50),
                                           std::chrono::milliseconds(400)},
                     std::function<void(RelayClientOptions&)> adjust = {})
      : strand_(runtime.strand()) {
    auto [relay_tx, relay_rx] = make_channel<RelayCommand>();
    relay_tx_ = std::move(relay_tx);
    junction_->obs = gate_.get();
    RelayClientOptions options;
    options.timing = timing;
    options.log = recorder.logger();
    options.write_group = net::make_write_group(strand_);  // as in the agent
    if (adjust) adjust(options);
    client_ = std::make_shared<RelayClient>(recorder.emitter(), std::move(relay_rx), junction_,
                                            std::move(options));
    done_ = asio::co_spawn(strand_, run_relay_client(client_), asio::use_future);
  }
  ~AgentSide() {
    close_commands();
    if (done_.valid()) done_.wait_for(kBound);
  }

  void command(RelayCommand c) { ASSERT_TRUE(test::blocking_send(relay_tx_, std::move(c))); }
  void connect(const std::string& url, const std::string& token = "tok",
               const std::string& key = "") {
    command(relay_cmd::Connect{url, token, key});
  }
  // Hands a response to the client as the OBS client does, on the link strand.
  void respond(ObsResponse r) {
    asio::post(strand_, [this, r = std::move(r)]() mutable {
      if (junction_->relay) junction_->relay->deliver(std::move(r));
    });
  }

  // The next request the client handed to the OBS side.
  std::optional<obs_cmd::Request> next_obs_request(Clock::duration bound = kBound) {
    return gate_->requests.pop(std::chrono::duration_cast<std::chrono::milliseconds>(bound));
  }

  // Closing the last command sender ends the task.
  void close_commands() { relay_tx_ = RelayCommandSender(); }
  bool ended(Clock::duration bound = kBound) {
    return done_.wait_for(bound) == std::future_status::ready;
  }

  Recorder recorder;

 private:
  asio::any_io_executor strand_;
  RelayCommandSender relay_tx_;
  std::shared_ptr<RecordingGate> gate_ = std::make_shared<RecordingGate>();
  std::shared_ptr<LinkJunction> junction_ = std::make_shared<LinkJunction>();
  std::shared_ptr<RelayClient> client_;
  std::future<void> done_;
};

}  // namespace sorvel::relay::testing
