#pragma once
// A TCP proxy on loopback that can freeze the connections open at the time: it keeps their
// sockets open and reads on, but passes nothing more in either direction, as a peer that hangs
// (or a path that stops carrying anything) looks from either end. Connections made later pass.
// It can also cut the path: every connection ends, and new ones end at once until restored.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace sorvel::test {

class FreezingProxy {
 public:
  using tcp = boost::asio::ip::tcp;

  FreezingProxy(boost::asio::any_io_executor ex, std::uint16_t target)
      : state_(std::make_shared<State>(boost::asio::make_strand(ex), target)) {
    boost::asio::co_spawn(state_->strand, accept_loop(state_), boost::asio::detached);
  }
  ~FreezingProxy() {
    // On the strand, where every socket of the proxy is used; the coroutines hold the state.
    std::promise<void> closed;
    boost::asio::post(state_->strand, [state = state_, &closed] {
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
      for (auto& link : state->links) link->close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::uint16_t port() const { return state_->port; }
  int accepted() const { return state_->accepted; }

  // Every connection open now passes nothing more, for good.
  void freeze_open() {
    on_strand([](State& state) {
      for (auto& link : state.links) link->frozen = true;
    });
  }
  void cut() {
    on_strand([](State& state) {
      state.cut = true;
      for (auto& link : state.links) link->close();
      state.links.clear();
    });
  }
  void restore() {
    on_strand([](State& state) { state.cut = false; });
  }

 private:
  struct State;
  template <class F>
  void on_strand(F f) {
    std::promise<void> done;
    boost::asio::post(state_->strand, [state = state_, &done, &f] {
      f(*state);
      done.set_value();
    });
    done.get_future().wait();
  }

  struct Link {
    Link(tcp::socket down, tcp::socket up) : down(std::move(down)), up(std::move(up)) {}
    void close() {
      boost::system::error_code ignored;
      down.close(ignored);
      up.close(ignored);
    }
    tcp::socket down, up;
    bool frozen = false;
  };
  struct State {
    State(boost::asio::strand<boost::asio::any_io_executor> strand, std::uint16_t target)
        : strand(strand),
          acceptor(strand, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          port(acceptor.local_endpoint().port()),
          target(target) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    std::uint16_t port;
    std::uint16_t target;
    std::atomic<int> accepted = 0;
    bool cut = false;
    std::vector<std::shared_ptr<Link>> links;  // on the strand
  };

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    using boost::asio::redirect_error;
    using boost::asio::use_awaitable;
    for (;;) {
      boost::system::error_code ec;
      auto client = co_await state->acceptor.async_accept(redirect_error(use_awaitable, ec));
      if (ec) co_return;
      ++state->accepted;
      if (state->cut) continue;  // the socket closes as it goes
      tcp::socket upstream(state->strand);
      co_await upstream.async_connect({boost::asio::ip::make_address("127.0.0.1"), state->target},
                                      redirect_error(use_awaitable, ec));
      if (ec || !state->acceptor.is_open() || state->cut) continue;
      auto link = std::make_shared<Link>(std::move(client), std::move(upstream));
      state->links.push_back(link);
      boost::asio::co_spawn(state->strand, pump(link, link->down, link->up), boost::asio::detached);
      boost::asio::co_spawn(state->strand, pump(link, link->up, link->down), boost::asio::detached);
    }
  }

  // Once frozen, what arrives is read and dropped: the sender's socket stays writable and open.
  static boost::asio::awaitable<void> pump(std::shared_ptr<Link> link, tcp::socket& from,
                                           tcp::socket& to) {
    using boost::asio::redirect_error;
    using boost::asio::use_awaitable;
    std::array<char, 16384> buffer;
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await from.async_read_some(boost::asio::buffer(buffer),
                                             redirect_error(use_awaitable, ec));
      if (ec) break;
      if (link->frozen) continue;
      co_await boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n),
                                        redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    if (!link->frozen) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace sorvel::test
