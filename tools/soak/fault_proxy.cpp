#include "soak/fault_proxy.hpp"

#include "soak/ws_frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::soak {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::use_awaitable;
using Strand = asio::strand<asio::any_io_executor>;

// What the sessions need from their proxy.
struct ProxyState {
  // Deadlines are steady clock ticks, and one that has passed means the fault is off. They are
  // atomic because the control methods store them while sessions read them on their strands.
  std::atomic<Clock::rep> stalled_until{0};
  std::atomic<Clock::rep> paused_until{0};  // reading from the clients
  std::atomic<Clock::rep> slow_until{0};
  std::atomic<std::size_t> slow_rate{0};  // bytes per second while slow
  FaultProxy::Observer observer;

  static Clock::time_point at(const std::atomic<Clock::rep>& t) {
    return Clock::time_point(Clock::duration(t.load()));
  }
  Clock::time_point stall_end() const { return at(stalled_until); }
  // The later of the two, so a stall also stops reading from the clients.
  Clock::time_point pause_end() const { return std::max(at(stalled_until), at(paused_until)); }
  // The rate to read the clients at now, or 0 for as fast as they send.
  std::size_t slow_rate_now() const { return Clock::now() < at(slow_until) ? slow_rate.load() : 0; }
};

// One proxied connection. Everything it does runs on its strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The frame readers' observers take their state from state_, not from the moved-from parameter,
  // so state_ has to stay declared before them.
  Session(Strand strand, tcp::socket client, std::shared_ptr<ProxyState> state)
      : strand_(std::move(strand)),
        client_(std::move(client)),
        upstream_(strand_),
        state_(std::move(state)),
        up_frames_(true, observer_for(true)),
        down_frames_(true, observer_for(false)) {}

  const Strand& strand() const { return strand_; }

  // Connects upstream, then runs both pumps side by side and returns when the downward one ends. A
  // cut may arrive during the connect, hence the check of dropped_ as well as ec.
  asio::awaitable<void> run(std::uint16_t upstream_port) {
    error_code ec;
    co_await upstream_.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_port),
        asio::redirect_error(kAwait, ec));
    if (ec || dropped_) {
      drop();
      co_return;
    }
    auto self = shared_from_this();
    asio::co_spawn(
        strand_, [self]() { return self->pump_up(); }, asio::detached);
    co_await pump_down();
  }

  // Ends both TCP connections with a reset (linger 0), so each peer sees the path broken.
  void drop() {
    // Both pumps and a posted cut can get here, and only the first does the work. Closing both
    // sockets also ends the other pump's pending read or write with an error.
    if (dropped_) return;
    dropped_ = true;
    for (tcp::socket* s : {&client_, &upstream_}) {
      error_code ignored;
      if (s->is_open()) {
        s->set_option(asio::socket_base::linger(true, 0), ignored);
        s->close(ignored);
      }
    }
  }

  void freeze_until(Clock::time_point until) { frozen_until_ = until; }

  void close_from_upstream(std::uint16_t code) {
    // The first code wins; further requests are ignored while it is pending.
    if (dropped_ || pending_close_) return;
    pending_close_ = code;
    // Between two frames and nothing on its way to the client: send it now. Otherwise the
    // downstream pump sends it at the next frame boundary.
    if (!writing_down_ && down_frames_.at_boundary()) {
      asio::co_spawn(strand_, inject_close(shared_from_this()), asio::detached);
    }
  }

 private:
  FrameReader::Observer observer_for(bool upstream) {
    if (!state_->observer) return {};
    return [state = state_, upstream](int opcode, std::string_view payload) {
      state->observer(upstream, opcode, payload);
    };
  }

  static asio::awaitable<void> inject_close(std::shared_ptr<Session> self) {
    co_await self->write_client(close_frame(*self->pending_close_));
    self->drop();
  }

  asio::awaitable<void> wait_while_stalled(bool reading_client = false) {
    for (;;) {
      auto until =
          std::max(reading_client ? state_->pause_end() : state_->stall_end(), frozen_until_);
      const auto now = Clock::now();
      if (now >= until || dropped_) co_return;
      // In slices, so that a pause ended early ends here soon too.
      asio::steady_timer timer(strand_, std::min(until, now + std::chrono::milliseconds(100)));
      error_code ignored;
      co_await timer.async_wait(asio::redirect_error(kAwait, ignored));
    }
  }

  asio::awaitable<bool> write_client(std::string_view bytes) {
    // Tells close_from_upstream that bytes are on their way, so it does not start a second write
    // in the middle of this one.
    writing_down_ = true;
    error_code ec;
    co_await asio::async_write(client_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(kAwait, ec));
    writing_down_ = false;
    co_return !ec;
  }

  asio::awaitable<void> pump_up() {
    // Keeps the session alive for this coroutine, since run() may return while it is still
    // finishing.
    auto self = shared_from_this();
    std::array<char, 16384> buffer;
    for (;;) {
      // A pause reads nothing at all, so the client's socket fills as behind a deaf peer.
      co_await wait_while_stalled(/*reading_client=*/true);
      if (dropped_) break;
      // Slow: a twentieth of a second's worth per read, then the rest of that time asleep.
      const std::size_t rate = state_->slow_rate_now();
      // At 40000 bytes per second a read takes at most 2000 bytes, and a full one is followed by
      // 50 ms of sleep. At 10 per second the division gives 0, so the clamp raises it to 1 byte,
      // followed by 100 ms.
      const std::size_t limit =
          rate ? std::clamp<std::size_t>(rate / 20, 1, buffer.size()) : buffer.size();
      error_code ec;
      std::size_t n = co_await client_.async_read_some(asio::buffer(buffer.data(), limit),
                                                       asio::redirect_error(kAwait, ec));
      if (ec || dropped_) break;
      if (rate) {
        asio::steady_timer pace(strand_, std::chrono::microseconds(n * 1000000 / rate));
        co_await pace.async_wait(asio::redirect_error(kAwait, ec));
        ec = {};
      }
      // A read already waiting when a pause began holds what it got until the pause ends.
      co_await wait_while_stalled(/*reading_client=*/true);
      if (dropped_) break;
      up_frames_.feed(std::string_view(buffer.data(), n));
      // The next read waits for this write, so a slow upstream holds the client back too.
      co_await asio::async_write(upstream_, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(kAwait, ec));
      if (ec) break;
    }
    drop();
  }

  asio::awaitable<void> pump_down() {
    std::array<char, 16384> buffer;
    for (;;) {
      // Frozen: nothing more is taken from the upstream either, so its writes back up.
      if (Clock::now() < frozen_until_) co_await wait_while_stalled();
      if (dropped_) break;
      error_code ec;
      std::size_t n = co_await upstream_.async_read_some(asio::buffer(buffer),
                                                         asio::redirect_error(kAwait, ec));
      if (ec || dropped_) break;
      co_await wait_while_stalled();
      std::string_view chunk(buffer.data(), n);
      while (!chunk.empty() && !dropped_) {
        if (pending_close_) {
          // Forward up to the next frame boundary, then end with the Close frame.
          std::size_t k = down_frames_.feed(chunk, /*stop_at_boundary=*/true);
          if (k > 0 && !co_await write_client(chunk.substr(0, k))) break;
          chunk.remove_prefix(k);
          if (down_frames_.at_boundary()) {
            co_await write_client(close_frame(*pending_close_));
            drop();
          }
        } else {
          down_frames_.feed(chunk);
          if (!co_await write_client(chunk)) break;
          chunk = {};
        }
      }
      if (dropped_) break;
      // A close that arrived while this chunk was being written, now at a boundary.
      if (pending_close_ && down_frames_.at_boundary()) {
        co_await write_client(close_frame(*pending_close_));
        break;
      }
    }
    drop();
  }

  Strand strand_;
  tcp::socket client_;
  tcp::socket upstream_;
  std::shared_ptr<ProxyState> state_;
  FrameReader up_frames_;    // client to upstream
  FrameReader down_frames_;  // upstream to client
  bool writing_down_ = false;
  bool dropped_ = false;
  Clock::time_point frozen_until_{};
  std::optional<std::uint16_t> pending_close_;
};

class ProxyImpl : public FaultProxy, public std::enable_shared_from_this<ProxyImpl> {
 public:
  // Port 0 lets the system choose a free port. It is read once here, so port() need not touch the
  // acceptor, which belongs to the accept loop.
  ProxyImpl(asio::any_io_executor ex, std::uint16_t upstream_port)
      : ex_(ex),
        acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        upstream_port_(upstream_port),
        port_(acceptor_.local_endpoint().port()) {}

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object. The observer is set before accepting starts, as sessions look at it when they are
  // constructed.
  void begin(Observer observer) {
    state_->observer = std::move(observer);
    asio::co_spawn(ex_, accept_loop(shared_from_this()), asio::detached);
  }

  std::uint16_t port() const override { return port_; }

  void cut() override {
    for (auto& s : live()) asio::post(s->strand(), [s] { s->drop(); });
  }
  void stall(std::chrono::milliseconds duration) override {
    state_->stalled_until.store((Clock::now() + duration).time_since_epoch().count());
  }
  void freeze(std::chrono::milliseconds duration) override {
    const auto until = Clock::now() + duration;
    for (auto& s : live()) asio::post(s->strand(), [s, until] { s->freeze_until(until); });
  }
  void pause_reading(std::chrono::milliseconds duration) override {
    state_->paused_until.store((Clock::now() + duration).time_since_epoch().count());
  }
  void read_slowly(std::size_t bytes_per_second, std::chrono::milliseconds duration) override {
    state_->slow_rate.store(std::max<std::size_t>(bytes_per_second, 1));
    state_->slow_until.store((Clock::now() + duration).time_since_epoch().count());
  }
  void close_from_upstream(std::uint16_t code) override {
    for (auto& s : live()) asio::post(s->strand(), [s, code] { s->close_from_upstream(code); });
  }
  std::size_t open_connections() const override { return live().size(); }
  void stop() override {
    asio::post(ex_, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
    });
    cut();
  }

 private:
  // Copies strong references under the lock, so callers can post to sessions without holding it
  // and no session disappears before its handler has run.
  std::vector<std::shared_ptr<Session>> live() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& w : sessions_) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  // Removes the finished session and, on the same pass, entries whose session is already gone.
  void forget(const Session* session) {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const std::weak_ptr<Session>& w) {
      auto s = w.lock();
      return !s || s.get() == session;
    });
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<ProxyImpl> self) {
    for (;;) {
      // A strand for each connection: the client socket is accepted onto it, so the handlers of
      // both pumps do not run at the same time even if several threads serve the executor.
      Strand strand = asio::make_strand(self->ex_);
      error_code ec;
      tcp::socket client =
          co_await self->acceptor_.async_accept(strand, asio::redirect_error(kAwait, ec));
      // Checked before ec because a closed acceptor also reports an error. Other accept errors
      // concern one attempt, and the loop goes on.
      if (!self->acceptor_.is_open()) co_return;
      if (ec) continue;
      auto session = std::make_shared<Session>(strand, std::move(client), self->state_);
      {
        std::lock_guard lock(self->mutex_);
        // Only a weak reference: the coroutines own the session, and the list does not prolong its
        // life.
        self->sessions_.push_back(session);
      }
      asio::co_spawn(
          strand,
          [session, self]() -> asio::awaitable<void> {
            co_await session->run(self->upstream_port_);
            self->forget(session.get());
          },
          asio::detached);
    }
  }

  asio::any_io_executor ex_;
  tcp::acceptor acceptor_;
  std::uint16_t upstream_port_;
  std::uint16_t port_;
  std::shared_ptr<ProxyState> state_ = std::make_shared<ProxyState>();
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Session>> sessions_;
};

}  // namespace

std::shared_ptr<FaultProxy> FaultProxy::start(asio::any_io_executor ex, std::uint16_t upstream_port,
                                              Observer observer) {
  auto proxy = std::make_shared<ProxyImpl>(std::move(ex), upstream_port);
  proxy->begin(std::move(observer));
  return proxy;
}

}  // namespace sorvel::soak
