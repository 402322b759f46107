// The WebSocket client and the small server against each other, over real loopback sockets.

#include "net/server.hpp"
#include "net/testing.hpp"
#include "net/websocket.hpp"
#include "support/async_test.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

namespace sorvel::net {
namespace {

using namespace std::chrono_literals;
using test::AsyncRuntime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Echoes text and binary messages; "close:<code>" closes with that code, "close" without one,
// "drop" ends TCP, "ping" pings first, "header:<name>" answers that handshake header.
ServerHandlers echo_handlers() {
  ServerHandlers h;
  // Runs before the connection becomes a WebSocket: "/forbidden" is answered with a plain HTTP
  // 403, which RefusedUpgradeGivesItsHttpStatus expects, and other paths are accepted.
  h.upgrade = [](const HttpRequest& req) -> asio::awaitable<UpgradeDecision> {
    if (req.path() == "/forbidden") co_return UpgradeDecision::refuse(403, "no");
    // The session takes its own copy of the request, because it runs on after this handler has
    // returned and still looks up handshake headers for "header:".
    co_return UpgradeDecision::accept(
        [req](std::shared_ptr<WsConnection> ws) -> asio::awaitable<void> {
          for (;;) {
            auto frame = co_await ws->read();
            // A close, end or error frame finishes the session. The "close" and "drop" branches
            // rely on this: they do not return themselves but go round to another read.
            if (frame.kind != Frame::Kind::text && frame.kind != Frame::Kind::binary) co_return;
            // A reference into the frame, which lives until the end of this pass through the loop,
            // so it stays valid across the awaits below.
            const std::string& m = frame.data;
            if (m.starts_with("close:")) {
              // "close:4009" loses its six-character prefix and becomes code 4009. The text after
              // the colon must be a number, since std::stoi throws otherwise.
              co_await ws->close(static_cast<std::uint16_t>(std::stoi(m.substr(6))), "bye");
            } else if (m == "close") {
              co_await ws->close();
            } else if (m == "drop") {
              ws->drop();
            } else if (m == "ping") {
              // The ping goes out before the text, so a client that reads one message has to get
              // past the ping first.
              co_await ws->ping("p1");
              co_await ws->write_text("after-ping");
            } else if (m.starts_with("header:")) {
              co_await ws->write_text(req.header(m.substr(7)).value_or("<none>"));
            } else if (m == "silence") {
            } else if (frame.kind == Frame::Kind::binary) {
              // Commands are matched before the frame kind, so only binary data that spells no
              // command is echoed here, and it goes back as binary.
              co_await ws->write_binary(m);
            } else {
              co_await ws->write_text(m);
            }
          }
        });
  };
  h.http = [](HttpRequest req) -> asio::awaitable<HttpResponse> {
    // Status 201 and the repeated method, path and body let a test tell this handler's answer from
    // one the server makes itself.
    co_return HttpResponse::json(201, "{\"method\":\"" + req.method + "\",\"path\":\"" +
                                          std::string(req.path()) + "\",\"body\":\"" + req.body +
                                          "\"}");
  };
  return h;
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Default options leave the choice of port to the server, so tests must build addresses
    // through url(), which asks the running server for its port.
    auto started = Server::start(rt.executor(), {}, echo_handlers());
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // the pointer before stopping.
    ASSERT_TRUE(started) << started.error_text;
    server = started.server;
  }
  void TearDown() override {
    if (server) server->stop();
  }
  std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/") {
    return "ws://" + host + ":" + std::to_string(server->port()) + path;
  }
  WsConnectResult connect(std::string u, WsConnectOptions o = {}) {
    // Blocks the test thread until the connect coroutine has finished on the runtime. A failed
    // connect comes back as a result that tests false, with error_text set.
    return rt.run(ws_connect(std::move(u), std::move(o)));
  }

  // Declared before the server, so it is destroyed after it: members go in reverse order, and the
  // server runs on this runtime's executor.
  AsyncRuntime rt;
  std::shared_ptr<Server> server;
};

TEST_F(NetTest, EchoesTextAndBinaryOnEveryListenAddress) {
  // An IPv6 literal needs its brackets in a URL, or its colons could not be told from the one
  // before the port.
  for (std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
    SCOPED_TRACE(host);
    auto c = connect(url(host));
    ASSERT_TRUE(c) << c.error_text;
    // The lambda is called on the spot and its coroutine uses the captures by reference. That
    // works because the temporary lambda lives until the whole statement ends, and run() has
    // returned by then.
    auto frames = rt.run([&]() -> asio::awaitable<std::vector<Frame>> {
      std::vector<Frame> out;
      co_await c.connection->write_text("héllo {\"op\":1}");
      out.push_back(co_await c.connection->read());
      // The explicit length matters: the data starts with a zero byte, so building the string from
      // the literal alone would give an empty one.
      co_await c.connection->write_binary(std::string("\0\1\2", 3));
      out.push_back(co_await c.connection->read());
      co_return out;
    }());
    EXPECT_EQ(frames[0].kind, Frame::Kind::text);
    EXPECT_EQ(frames[0].data, "héllo {\"op\":1}");
    EXPECT_EQ(frames[1].kind, Frame::Kind::binary);
    EXPECT_EQ(frames[1].data, std::string("\0\1\2", 3));
  }
}

TEST_F(NetTest, EndingsOfAConnectionAreTold) {
  struct Case {
    std::string command;
    Frame::Kind kind;
    std::uint16_t code;
  };
  // Code 1005 is the protocol's way to report a close frame that carried no code; it is not sent
  // on the wire. A dropped TCP connection has no close frame at all, hence kind end and code 0.
  for (const Case& c :
       {Case{"close:4009", Frame::Kind::close, 4009}, Case{"close:1001", Frame::Kind::close, 1001},
        Case{"close", Frame::Kind::close, 1005}, Case{"drop", Frame::Kind::end, 0}}) {
    SCOPED_TRACE(c.command);
    auto conn = connect(url());
    ASSERT_TRUE(conn) << conn.error_text;
    auto frame = rt.run([&]() -> asio::awaitable<Frame> {
      co_await conn.connection->write_text(c.command);
      co_return co_await conn.connection->read();
    }());
    EXPECT_EQ(frame.kind, c.kind) << frame.error.message();
    EXPECT_EQ(frame.close_code, c.code);
    // Only the "close:<code>" commands pass a reason to the server's close, so only these two
    // cases can carry "bye".
    if (c.code == 4009 || c.code == 1001) {
      EXPECT_EQ(frame.data, "bye");
    }
  }
}

TEST_F(NetTest, ClientCloseWithAndWithoutCodeReachesServer) {
  // The server side reports what it read after the client's close.
  std::mutex m;
  // Filled by session coroutines on the runtime and read by the test thread, so each access holds
  // the mutex.
  std::vector<Frame> seen;
  ServerHandlers h;
  h.upgrade = [&](const HttpRequest&) -> asio::awaitable<UpgradeDecision> {
    co_return UpgradeDecision::accept(
        [&](std::shared_ptr<WsConnection> ws) -> asio::awaitable<void> {
          auto f = co_await ws->read();
          std::lock_guard lock(m);
          seen.push_back(f);
        });
  };
  auto started = Server::start(rt.executor(), ServerOptions::on({"127.0.0.1"}), h);
  ASSERT_TRUE(started);
  auto u = "ws://127.0.0.1:" + std::to_string(started->port());
  // The second case holds no code. A close frame can carry a reason only after a code, so "done"
  // is checked for the first case alone and the second must arrive as 1005.
  for (std::optional<std::uint16_t> code :
       {std::optional<std::uint16_t>(1000), std::optional<std::uint16_t>()}) {
    auto c = connect(u);
    ASSERT_TRUE(c);
    auto ec = rt.run(c.connection->close(code, "done"));
    EXPECT_FALSE(ec) << ec.message();
  }
  // The client's close may return before the server's session has stored its frame, so the test
  // polls instead of looking once.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return seen.size() == 2;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(seen[0].kind, Frame::Kind::close);
  EXPECT_EQ(seen[0].close_code, 1000);
  EXPECT_EQ(seen[0].data, "done");
  EXPECT_EQ(seen[1].kind, Frame::Kind::close);
  EXPECT_EQ(seen[1].close_code, 1005);
  started->stop();
}

TEST_F(NetTest, RefusedUpgradeGivesItsHttpStatus) {
  auto c = connect(url("127.0.0.1", "/forbidden"));
  EXPECT_FALSE(c);
  EXPECT_EQ(c.error, LinkError::upgrade_refused);
  // The status is taken from the server's answer; failures before any HTTP answer leave it at 0,
  // as ConnectFailuresAreValuesWithText checks.
  EXPECT_EQ(c.http_status(), 403);
  EXPECT_THAT(c.error_text, HasSubstr("403"));
}

TEST_F(NetTest, ExtraHandshakeHeadersReachTheServer) {
  WsConnectOptions o;
  o.headers = {{"Authorization", "Bearer t0k"}, {"x-agent-version", "1.0.2"}};
  auto c = connect(url(), o);
  ASSERT_TRUE(c) << c.error_text;
  auto answers = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::string name : {"authorization", "X-Agent-Version", "api-key"}) {
      co_await c.connection->write_text("header:" + name);
      out.push_back((co_await c.connection->read()).data);
    }
    co_return out;
  }());
  EXPECT_EQ(answers, (std::vector<std::string>{"Bearer t0k", "1.0.2", "<none>"}));
}

TEST_F(NetTest, PingIsAnsweredAndDoesNotEndTheRead) {
  auto c = connect(url());
  ASSERT_TRUE(c);
  std::atomic<int> pings = 0;
  // Installed before "ping" is sent, since a ping handled earlier would go uncounted. The counter
  // is atomic because the observer runs on the runtime while the test thread reads it.
  c.connection->observe_control([&](Control kind, std::string_view payload) {
    if (kind == Control::ping && payload == "p1") ++pings;
  });
  auto frame = rt.run([&]() -> asio::awaitable<Frame> {
    co_await c.connection->write_text("ping");
    co_return co_await c.connection->read();
  }());
  EXPECT_EQ(frame.kind, Frame::Kind::text);
  EXPECT_EQ(frame.data, "after-ping");
  // No polling is needed: the ping came before the text on the same connection, so it was handled
  // by the time the read returned.
  EXPECT_EQ(pings.load(), 1);
}

TEST_F(NetTest, ServerSeesThePongOfItsPing) {
  std::atomic<int> pongs = 0;
  ServerHandlers h;
  h.upgrade = [&](const HttpRequest&) -> asio::awaitable<UpgradeDecision> {
    co_return UpgradeDecision::accept(
        [&](std::shared_ptr<WsConnection> ws) -> asio::awaitable<void> {
          // The observer is in place before the ping leaves, so the pong cannot slip past it.
          ws->observe_control([&](Control kind, std::string_view) {
            if (kind == Control::pong) ++pongs;
          });
          co_await ws->ping("x");
          auto f = co_await ws->read();  // the pong arrives during this read
          co_await ws->write_text(f.data);
          co_await ws->read();
        });
  };
  auto started = Server::start(rt.executor(), ServerOptions::on({"127.0.0.1"}), h);
  ASSERT_TRUE(started);
  auto c = connect("ws://127.0.0.1:" + std::to_string(started->port()));
  ASSERT_TRUE(c);
  auto frame = rt.run([&]() -> asio::awaitable<Frame> {
    // The client answers the ping while this read is pending.
    auto pending = co_await c.connection->read(std::chrono::steady_clock::now() + 200ms);
    (void)pending;
    co_return pending;
  }());
  // The server sends only a ping and no message, so the client's read runs into its 200 ms
  // deadline. The ping must not count as a result of the read.
  EXPECT_EQ(frame.kind, Frame::Kind::error);
  EXPECT_EQ(frame.error, asio::error::timed_out);
  // The pong is counted on the server's side, independently of the client's read, so the test
  // waits for the count.
  EXPECT_TRUE(test::eventually([&] { return pongs.load() == 1; }));
  started->stop();
}

TEST_F(NetTest, ReadDeadlineDropsTheConnection) {
  auto c = connect(url());
  ASSERT_TRUE(c);
  auto frames = rt.run([&]() -> asio::awaitable<std::vector<Frame>> {
    std::vector<Frame> out;
    co_await c.connection->write_text("silence");
    // The server gives no answer to "silence", so only the deadline can end this read.
    out.push_back(co_await c.connection->read(std::chrono::steady_clock::now() + 100ms));
    // This read has no deadline of its own. It returns only because the expired one before it has
    // already ended the connection.
    out.push_back(co_await c.connection->read());
    co_return out;
  }());
  EXPECT_EQ(frames[0].kind, Frame::Kind::error);
  EXPECT_EQ(frames[0].error, asio::error::timed_out);
  // The second frame may be an end or an error; what matters is that no message comes after the
  // timeout.
  EXPECT_NE(frames[1].kind, Frame::Kind::text);
}

TEST_F(NetTest, ReadWithinItsDeadlineIsUnaffected) {
  auto c = connect(url());
  ASSERT_TRUE(c);
  auto frames = rt.run([&]() -> asio::awaitable<std::vector<Frame>> {
    std::vector<Frame> out;
    for (int i = 0; i < 3; ++i) {
      co_await c.connection->write_text(std::to_string(i));
      // The deadline is a point in time, not a duration, so it is computed afresh for each read.
      // Three reads in a row also show that a met deadline does not cut off a later read.
      out.push_back(co_await c.connection->read(std::chrono::steady_clock::now() + 10s));
    }
    co_return out;
  }());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[i].data, std::to_string(i));
}

TEST_F(NetTest, ConnectFailuresAreValuesWithText) {
  // A port that was just free.
  asio::ip::tcp::acceptor a(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  // Binding to port 0 made the system pick a free port. Once the acceptor is closed nothing
  // listens there, so connecting is refused.
  auto closed_port = a.local_endpoint().port();
  a.close();
  struct Case {
    std::string url;
    std::string text;
  };
  // The prefix of the text names the stage that failed: reading the address, resolving the host or
  // connecting. The ".invalid" domain is reserved and never resolves, and "http" is refused as a
  // scheme for a WebSocket.
  for (const Case& c : {
           Case{"ws://127.0.0.1:" + std::to_string(closed_port), "connect: "},
           Case{"ws://:4455", "invalid address"},
           Case{"http://127.0.0.1:4455", "invalid address"},
           Case{"not a url", "invalid address"},
           Case{"ws://no-such-host.invalid:4455", "resolve: "},
       }) {
    SCOPED_TRACE(c.url);
    auto r = connect(c.url);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error);
    EXPECT_THAT(r.error_text, StartsWith(c.text));
    EXPECT_EQ(r.http_status(), 0);
  }
}

TEST_F(NetTest, ConnectTimeoutBoundsASilentPeer) {
  // Accepts TCP and never answers the upgrade.
  asio::ip::tcp::acceptor a(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted connection open for the whole test. If it were closed, the client would see
  // the peer go away and fail before its timeout.
  asio::ip::tcp::socket held(rt.context());
  a.async_accept(held, [](error_code) {});
  WsConnectOptions o;
  o.timeout = 200ms;
  auto r = connect("ws://127.0.0.1:" + std::to_string(a.local_endpoint().port()), o);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, asio::error::timed_out);
  EXPECT_THAT(r.error_text, HasSubstr("timed out"));
}

// What the agent's links ask of a connection: keep-alive on the socket, a header Beast cannot
// carry left out instead of failing the handshake, queued writes in order, and a cap on the
// size of what the peer sends.
TEST_F(NetTest, LinkOptionsKeepAliveHeadersQueuedWritesAndMessageLimit) {
  // send_text queues without waiting, so the coroutine and the connection's own work share one
  // strand and do not run at the same time.
  auto strand = asio::make_strand(rt.context());
  auto future = asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        WsConnectOptions o;
        // The default values are the ones checked at the end: enabled, 30 seconds idle, 10 seconds
        // between probes, 3 probes.
        o.keep_alive = KeepAlive{};
        o.max_message = 1024;
        o.write_timeout = 10s;
        // 70000 bytes is more than a 16-bit length can express (65535). The short header beside it
        // shows that only the oversized one is left out.
        o.headers = {{"x-long", std::string(70000, 'a')}, {"x-short", "kept"}};
        auto c = co_await ws_connect(url(), o);
        std::vector<std::string> out;
        if (!c) co_return std::vector<std::string>{"connect failed: " + c.error_text};
        auto ka = testing::keep_alive_state(*c.connection);
        out.push_back(std::to_string(ka.enabled) + " " + std::to_string(ka.idle_seconds) + " " +
                      std::to_string(ka.interval_seconds) + " " + std::to_string(ka.probes));
        // All five are queued before the first read. The server answers one message at a time, so
        // replies in this order mean the queue was sent in this order.
        for (std::string m : {"header:x-long", "header:x-short", "one", "two", "three"}) {
          c.connection->send_text(m);
        }
        for (int i = 0; i < 5; ++i) out.push_back((co_await c.connection->read()).data);
        // The limit of 1024 applies to what this client receives: the 2000 bytes leave without
        // trouble, and their echo turns the next read into an error.
        c.connection->send_text(std::string(2000, 'x'));  // echoed: too big to take
        auto frame = co_await c.connection->read();
        out.push_back(frame.kind == Frame::Kind::error ? "error" : "no error");
        co_return out;
      },
      asio::use_future);
  // The bounded wait turns a hang into a test failure. The get() further down returns at once and
  // rethrows anything the coroutine threw.
  ASSERT_EQ(future.wait_for(test::kBound), std::future_status::ready);
#ifdef _WIN32
  // Windows sets idle time and interval through an ioctl that cannot be read back.
  const auto keep_alive = StartsWith("1 ");
#else
  const auto keep_alive = std::string("1 30 10 3");
#endif
  EXPECT_THAT(future.get(),
              ElementsAre(keep_alive, "<none>", "kept", "one", "two", "three", "error"));
}

TEST_F(NetTest, ManyWritersAndOneReaderShareAConnection) {
  auto c = connect(url());
  ASSERT_TRUE(c);
  constexpr int kWriters = 4, kEach = 50;
  // The writers' messages may interleave in many ways, so order is not compared. A multiset still
  // shows a message that is lost or arrives twice.
  auto got = rt.run([&]() -> asio::awaitable<std::multiset<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    for (int w = 0; w < kWriters; ++w) {
      // Each writer copies its number, because the loop variable changes while the writers run.
      // The lambda is handed to co_spawn uncalled, so co_spawn keeps it and its captures alive as
      // long as the coroutine runs.
      asio::co_spawn(
          ex,
          [&, w]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              co_await c.connection->write_text(std::to_string(w) + ":" + std::to_string(i));
            }
          },
          asio::detached);
    }
    std::multiset<std::string> out;
    while (out.size() < kWriters * kEach) {
      auto f = co_await c.connection->read();
      // A lost connection ends the loop with too few messages, so the comparison fails instead of
      // the test waiting for 200 that cannot come.
      if (!f.is_text()) break;
      out.insert(f.data);
    }
    co_return out;
  }());
  std::multiset<std::string> want;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) want.insert(std::to_string(w) + ":" + std::to_string(i));
  EXPECT_EQ(got, want);
}

// Two links of one write group, as the agent's relay and OBS links: every frame A receives is
// forwarded to B while A may still hold more, so B's writes are gathered; a write that no read
// follows still leaves; order is kept.
asio::awaitable<std::vector<std::string>> forward_through_group(std::string url, int burst) {
  // The caller must spawn this coroutine on a strand: the write group is made for that executor,
  // and the forwarder and the posted write use the links without locks.
  auto strand = co_await asio::this_coro::executor;
  WsConnectOptions o;
  o.write_group = make_write_group(strand);
  o.write_timeout = 10s;
  // Both links are made from the same options and so join the same write group.
  auto a = co_await ws_connect(url, o);
  auto b = co_await ws_connect(url, o);
  if (!a || !b) co_return std::vector<std::string>{"connect failed"};
  // A's reader forwards (the echo server sends it all back), B's collects.
  asio::co_spawn(
      strand,
      [a = a.connection, b = b.connection]() -> asio::awaitable<void> {
        // Holds both connections by shared pointer, so they outlive the enclosing coroutine if
        // need be. Dropping A ends the pending read and with it this loop.
        for (;;) {
          auto f = co_await a->read();
          if (!f.is_text()) co_return;
          b->send_text(std::move(f.data));
        }
      },
      asio::detached);
  std::vector<std::string> got;
  // The argument is the total to reach, not a number of further messages: after collect(500),
  // collect(501) reads just one more. The lambda is a named variable because its coroutine uses
  // the captures across suspensions.
  auto collect = [&](std::size_t n) -> asio::awaitable<void> {
    while (got.size() < n) {
      auto f = co_await b.connection->read();
      if (!f.is_text()) break;
      got.push_back(f.data);
    }
  };
  // Each message makes two round trips: A to the server and back, then from B to the server and
  // back, where collect picks it up.
  for (int i = 0; i < burst; ++i) a.connection->send_text("m" + std::to_string(i));
  co_await collect(burst);
  // With both readers waiting on their sockets, a lone write from elsewhere on the strand.
  asio::post(strand, [b = b.connection] { b->send_text("lone"); });
  co_await collect(burst + 1);
  // Without these drops the forwarder would go on waiting on A after the result is returned.
  a.connection->drop();
  b.connection->drop();
  co_return got;
}

std::vector<std::string> numbered(int n, std::string last) {
  std::vector<std::string> out;
  // numbered(2, "lone") gives m0, m1, lone: the burst in order and then the single late write.
  for (int i = 0; i < n; ++i) out.push_back("m" + std::to_string(i));
  out.push_back(std::move(last));
  return out;
}

TEST_F(NetTest, LinksOfAWriteGroupForwardBurstsInOrder) {
  // The new strand becomes the executor that forward_through_group reads as its own, and
  // use_awaitable turns the spawned work into something run() can wait for.
  auto got = rt.run(asio::co_spawn(asio::make_strand(rt.context()),
                                   forward_through_group(url(), 500), asio::use_awaitable));
  EXPECT_EQ(got, numbered(500, "lone"));
}

// A peer that reads at its own pace. Its first message says how: "pace:<pause ms>:<gap ms>"
// (stop reading for the pause, then wait the gap before each read); it answers every later
// message with "<size>:<first byte>".
ServerHandlers paced_handlers() {
  ServerHandlers h;
  h.upgrade = [](const HttpRequest&) -> asio::awaitable<UpgradeDecision> {
    co_return UpgradeDecision::accept(
        [](std::shared_ptr<WsConnection> ws) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          auto sleep = [&](int ms) -> asio::awaitable<void> {
            timer.expires_after(std::chrono::milliseconds(ms));
            // The wait's error goes into this variable, so a cancelled timer does not throw out of
            // the session.
            error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          };
          auto how = co_await ws->read();
          int pause = 0, gap = 0;
          // sscanf returns 2 only when both numbers were read, so "pace:300:0" sets a pause of 300
          // and a gap of 0, and any other opening message ends the session.
          if (std::sscanf(how.data.c_str(), "pace:%d:%d", &pause, &gap) != 2) co_return;
          // Nothing is read during the pause, so the socket buffers fill up and the client's
          // writes have to wait.
          co_await sleep(pause);
          for (;;) {
            auto f = co_await ws->read();
            if (!f.is_text()) co_return;
            // A message of 4 MiB of 'a' is answered with "4194304:a". Size and first byte are
            // enough to check completeness and order without sending the bulk back.
            ws->send_text(std::to_string(f.data.size()) + ":" + f.data.substr(0, 1));
            if (gap > 0) co_await sleep(gap);
          }
        });
  };
  return h;
}

struct Pushed {
  std::vector<std::string> answers;
  Frame last;  // the frame that ended the reading, when not every answer came
};

// Sends `count` messages of `size` bytes through a link of a write group, at once (none waits
// for the peer), then reads the peer's answers.
asio::awaitable<Pushed> push_to_paced_peer(std::string url, std::string pace, int count,
                                           std::size_t size, Clock::duration write_timeout) {
  auto strand = co_await asio::this_coro::executor;
  WsConnectOptions o;
  o.write_group = make_write_group(strand);
  o.write_timeout = write_timeout;
  // Room for everything queued at once: the largest use here is 8 messages of 4 MiB, 32 MiB
  // together, besides the pace message.
  o.max_queued_bytes = 64 * 1024 * 1024;
  auto c = co_await ws_connect(url, o);
  Pushed out;
  if (!c) co_return out;
  // Has to be queued first, because the server takes the first message as the pace and not as
  // data.
  c.connection->send_text(std::move(pace));
  for (int i = 0; i < count; ++i) {
    // The fill letter follows the index and starts over after 26: message 0 is all 'a', 25 all
    // 'z', 26 'a' again. A swap of neighbouring messages therefore shows in the answers.
    c.connection->send_text(std::string(size, static_cast<char>('a' + i % 26)));
  }
  while (out.answers.size() < static_cast<std::size_t>(count)) {
    auto f = co_await c.connection->read();
    if (!f.is_text()) {
      // Keeps the frame that broke off the reading, so a test can check why the link ended and not
      // just that answers are short.
      out.last = f;
      break;
    }
    out.answers.push_back(f.data);
  }
  c.connection->drop();
  co_return out;
}

std::vector<std::string> paced_answers(int count, std::size_t size) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // Must use the same letter formula as push_to_paced_peer. For a count of 2 and a size of 10
    // this gives "10:a" and "10:b".
    out.push_back(std::to_string(size) + ":" + std::string(1, static_cast<char>('a' + i % 26)));
  }
  return out;
}

class PacedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Server::start(rt.executor(), ServerOptions::on({"127.0.0.1"}), paced_handlers());
    ASSERT_TRUE(started) << started.error_text;
    server = started.server;
  }
  void TearDown() override {
    if (server) server->stop();
  }
  Pushed push(std::string pace, int count, std::size_t size, Clock::duration write_timeout) {
    // The link and its write group get a strand of their own for each call, as push_to_paced_peer
    // expects of its executor.
    return rt.run(
        asio::co_spawn(asio::make_strand(rt.context()),
                       push_to_paced_peer("ws://127.0.0.1:" + std::to_string(server->port()),
                                          std::move(pace), count, size, write_timeout),
                       asio::use_awaitable));
  }

  AsyncRuntime rt;
  std::shared_ptr<Server> server;
};

// Far more than the sockets hold waits to be gathered while the peer does not read: every
// message arrives, in order, once it reads again.
TEST_F(PacedPeerTest, WritesWaitingForAPausedPeerArriveInOrder) {
  // 32 MiB are queued against a pause of 300 ms. The 10 s write timeout is far longer, so it plays
  // no part in the result.
  auto got = push("pace:300:0", 8, 4 * 1024 * 1024, 10s);
  EXPECT_EQ(got.answers, paced_answers(8, 4 * 1024 * 1024));
}

// The write timeout bounds a peer that takes nothing, not one that takes its time: a transfer
// that lasts several timeouts goes through as long as the peer keeps reading.
TEST_F(PacedPeerTest, SlowReaderIsNotTakenForAStalledOne) {
  // The gaps alone add up to 24 times 40 ms, or 960 ms, more than twice the 400 ms timeout. A
  // timeout counted over the whole transfer would fail here.
  auto got = push("pace:0:40", 24, 256 * 1024, 400ms);
  EXPECT_EQ(got.answers, paced_answers(24, 256 * 1024));
}

TEST_F(PacedPeerTest, PeerThatStopsReadingEndsTheConnectionAfterTheWriteTimeout) {
  // The peer sleeps for 60 s before its first data read, so no answer can come. The client's only
  // pending operation is a read, so the failed write has to surface there as write_stalled.
  auto got = push("pace:60000:0", 8, 4 * 1024 * 1024, 300ms);
  EXPECT_TRUE(got.answers.empty());
  EXPECT_EQ(got.last.kind, Frame::Kind::error);
  EXPECT_EQ(got.last.error, LinkError::write_stalled) << got.last.error.message();
}

// Dropping a connection whose peer has stopped reading gives up what waits at once: the pending
// read ends (no timeout is set) and a later write fails at once.
TEST_F(PacedPeerTest, DropEndsAStalledConnectionAtOnce) {
  auto u = "ws://127.0.0.1:" + std::to_string(server->port());
  auto results = rt.run(asio::co_spawn(
      asio::make_strand(rt.context()),
      [u]() -> asio::awaitable<std::vector<std::string>> {
        auto strand = co_await asio::this_coro::executor;
        WsConnectOptions o;
        o.write_group = make_write_group(strand);
        auto c = co_await ws_connect(u, o);
        if (!c) co_return std::vector<std::string>{"connect failed"};
        auto ws = c.connection;
        ws->send_text("pace:60000:0");
        for (int i = 0; i < 8; ++i) ws->send_text(std::string(4 * 1024 * 1024, 'x'));
        asio::steady_timer timer(strand);
        timer.expires_after(300ms);
        // Fires on the strand while the coroutine is suspended in the read below. The handler
        // holds its own shared pointer to the connection.
        timer.async_wait([ws](error_code) { ws->drop(); });
        auto f = co_await ws->read();
        // The failure is returned as an error code, so the coroutine goes on and can report both
        // results.
        auto ec = co_await ws->write_text("y");
        co_return std::vector<std::string>{f.is_text() ? "text" : "ended",
                                           ec ? "write failed" : "write succeeded"};
      },
      asio::use_awaitable));
  EXPECT_THAT(results, ElementsAre("ended", "write failed"));
}

TEST_F(NetTest, StopDropsOpenConnections) {
  auto c = connect(url());
  ASSERT_TRUE(c);
  auto frame = rt.run([&]() -> asio::awaitable<Frame> {
    co_await c.connection->write_text("x");
    // The finished round trip shows that the server's session is up and reading, so stop() meets
    // an open connection and not one still being set up.
    co_await c.connection->read();
    // TearDown stops the same server again, so stop() has to accept a second call.
    server->stop();
    co_return co_await c.connection->read();
  }());
  EXPECT_EQ(frame.kind, Frame::Kind::end);
  // After the stop, new connections must fail as well, not only the open one end.
  EXPECT_FALSE(connect(url()));
}

// A plain HTTP exchange over a raw socket, so no HTTP client is needed here.
std::string http_exchange(asio::io_context& ioc, std::uint16_t port, const std::string& request) {
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(request));
  std::string out;
  error_code ec;
  // Reads until the server closes, and the end of the stream lands in ec instead of throwing.
  // Requests must therefore send "Connection: close", or the read could wait on a connection kept
  // open.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST_F(NetTest, HttpRequestsReachTheHandler) {
  // The query is sent but must not show up in the path the handler reports. Content-Length has to
  // match the two bytes of "hi".
  auto out = http_exchange(rt.context(), server->port(),
                           "POST /user/auth/login?x=1 HTTP/1.1\r\nHost: localhost\r\n"
                           "Content-Length: 2\r\nConnection: close\r\n\r\nhi");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 201"));
  EXPECT_THAT(out, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(out, HasSubstr(R"({"method":"POST","path":"/user/auth/login","body":"hi"})"));
}

TEST_F(NetTest, ServerWithoutHandlersAnswers404) {
  auto started = Server::start(rt.executor(), ServerOptions::on({"127.0.0.1"}), {});
  ASSERT_TRUE(started);
  auto out = http_exchange(rt.context(), started->port(),
                           "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(out, StartsWith("HTTP/1.1 404"));
  // With no upgrade handler, a WebSocket handshake gets the same 404 as a plain request, and the
  // client passes it on as the status.
  auto c = connect("ws://127.0.0.1:" + std::to_string(started->port()));
  EXPECT_EQ(c.http_status(), 404);
  started->stop();
}

TEST(NetServer, BusyPortIsAnError) {
  AsyncRuntime rt;
  auto first = Server::start(rt.executor(), ServerOptions::on({"127.0.0.1"}), {});
  ASSERT_TRUE(first);
  // Asks for the very port the first server holds, so the second must fail to listen while the
  // first is still running.
  auto o = ServerOptions::on({"127.0.0.1"}, first->port());
  auto second = Server::start(rt.executor(), o, {});
  EXPECT_FALSE(second);
  EXPECT_THAT(second.error_text, HasSubstr("listen on 127.0.0.1"));
  first->stop();
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = test::make_temp_dir("sorvel-net-tls");
    // Two separate sets of certificates, each in its own directory. Only the first set's CA is
    // trusted below, so the second set's localhost certificate has the right name but an unknown
    // issuer.
    trusted = new test::TestCertificates(test::make_test_certificates(dir / "trusted"));
    stranger = new test::TestCertificates(test::make_test_certificates(dir / "stranger"));
    test::trust_only(*trusted);
  }
  static void TearDownTestSuite() {
    delete trusted;
    delete stranger;
    std::filesystem::remove_all(dir);
  }

  std::shared_ptr<Server> start(const test::ServerIdentity& identity) {
    ServerOptions o;
    o.tls_cert_file = identity.cert_file.string();
    o.tls_key_file = identity.key_file.string();
    auto started = Server::start(rt.executor(), o, echo_handlers());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one. Callers check the pointer instead.
    EXPECT_TRUE(started) << started.error_text;
    return started.server;
  }
  std::string url(const std::string& scheme, const std::string& host, std::uint16_t port) {
    return scheme + "://" + host + ":" + std::to_string(port) + "/x";
  }

  static inline std::filesystem::path dir;
  static inline test::TestCertificates* trusted = nullptr;
  static inline test::TestCertificates* stranger = nullptr;
  AsyncRuntime rt;
};

TEST_F(TlsTest, VerifiedConnectionEchoes) {
  auto server = start(trusted->localhost);
  // Also checks that the server really runs TLS, so the echoes below cannot pass over a plain
  // connection.
  ASSERT_TRUE(server && server->tls());
  // The one certificate has to be valid for the name and for both loopback addresses, since the
  // client checks it against the host in the URL.
  for (std::string host : {"localhost", "127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    auto c = rt.run(ws_connect(url("wss", host, server->port())));
    ASSERT_TRUE(c) << c.error_text;
    auto f = rt.run([&]() -> asio::awaitable<Frame> {
      co_await c.connection->write_text("over tls");
      co_return co_await c.connection->read();
    }());
    EXPECT_EQ(f.data, "over tls");
  }
  server->stop();
}

TEST_F(TlsTest, LinksOfAWriteGroupForwardBurstsInOrder) {
  auto server = start(trusted->localhost);
  ASSERT_TRUE(server);
  // The same forwarding as over plain TCP, here with each link's gathered writes passing through
  // TLS.
  auto got = rt.run(asio::co_spawn(
      asio::make_strand(rt.context()),
      forward_through_group(url("wss", "localhost", server->port()), 200), asio::use_awaitable));
  EXPECT_EQ(got, numbered(200, "lone"));
  server->stop();
}

TEST_F(TlsTest, RefusedCertificates) {
  // A certificate for another host name, and one from a CA that is not trusted.
  for (auto* identity : {&trusted->other_host, &stranger->localhost}) {
    auto server = start(*identity);
    ASSERT_TRUE(server);
    auto c = rt.run(ws_connect(url("wss", "localhost", server->port())));
    EXPECT_FALSE(c);
    // The prefix shows that the connection failed in the TLS handshake and not while resolving or
    // connecting.
    EXPECT_THAT(c.error_text, StartsWith("tls handshake: "));
    server->stop();
  }
}

TEST_F(TlsTest, PlainClientCannotTalkToTlsServer) {
  auto server = start(trusted->localhost);
  ASSERT_TRUE(server);
  // The client sends its HTTP upgrade unencrypted where the server expects a TLS handshake. Only
  // the failure is checked, not its text.
  auto c = rt.run(ws_connect(url("ws", "localhost", server->port())));
  EXPECT_FALSE(c);
  server->stop();
}

}  // namespace
}  // namespace sorvel::net
