// The soak's own parts must not lie: the frame reader that finds frame boundaries and reads the
// relay's messages, the ledger that decides what counts as lost, duplicated or crossed, and the
// proxy whose cut must reach both peers whatever children the soak has started.

#include "soak/child.hpp"
#include "soak/fault_proxy.hpp"
#include "soak/ledger.hpp"
#include "soak/ws_frames.hpp"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sorvel::soak {
namespace {

// One frame: FIN bit, opcode, payload, masked with `mask` when given.
std::string frame(bool fin, int opcode, const std::string& payload, bool masked = false) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const unsigned char mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out += static_cast<char>(mask_bit | payload.size());
  } else if (payload.size() <= 0xffff) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(payload.size() >> shift);
  }
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  }
  return out;
}

using Messages = std::vector<std::pair<int, std::string>>;

TEST(FrameReader, ReadsMessagesWhateverTheChunking) {
  const std::string http = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  for (bool masked : {false, true}) {
    const std::string big(70000, 'b'), mid(300, 'm');
    const std::string stream = http + frame(true, 1, "") + frame(true, 1, "hello", masked) +
                               frame(true, 2, mid, masked) + frame(false, 1, "frag-", masked) +
                               frame(true, 9, "ping", masked) + frame(false, 0, "ment", masked) +
                               frame(true, 0, "ed", masked) + frame(true, 1, big, masked) +
                               frame(true, 8, "\x03\xe8", masked);
    const Messages expected = {{1, ""},  {1, "hello"},   {2, mid}, {9, "ping"}, {1, "frag-mented"},
                               {1, big}, {8, "\x03\xe8"}};
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
      Messages got;
      FrameReader reader(true, [&](int op, std::string_view p) { got.emplace_back(op, p); });
      for (std::size_t at = 0; at < stream.size();) {
        std::size_t n = round == 0 ? 1 : 1 + rng() % 3000;  // byte by byte, then random chunks
        n = std::min(n, stream.size() - at);
        EXPECT_EQ(reader.feed(std::string_view(stream).substr(at, n)), n);
        at += n;
      }
      EXPECT_EQ(got, expected) << "masked " << masked << " round " << round;
      EXPECT_TRUE(reader.at_boundary());
      EXPECT_EQ(reader.frames(), 9u);
    }
  }
}

TEST(FrameReader, StopsAtEachFrameBoundary) {
  const std::string a = frame(true, 1, "first"), b = frame(true, 1, std::string(200, 'x'));
  const std::string stream = "GET / HTTP/1.1\r\n\r\n" + a + b;
  FrameReader reader;
  std::vector<std::size_t> stops;
  std::string_view rest(stream);
  std::size_t offset = 0;
  while (!rest.empty()) {
    std::size_t k = reader.feed(rest, /*stop_at_boundary=*/true);
    if (k == 0) {  // at a boundary: step past it, as the proxy does after forwarding
      stops.push_back(offset);
      k = reader.feed(rest.substr(0, 1));
    }
    rest.remove_prefix(k);
    offset += k;
  }
  const std::size_t http = stream.size() - a.size() - b.size();
  EXPECT_EQ(stops, (std::vector<std::size_t>{http, http + a.size()}));
  EXPECT_TRUE(reader.at_boundary());
}

TEST(FrameReader, IsNotAtABoundaryInsideAFrameOrTheHttpMessage) {
  FrameReader reader;
  EXPECT_FALSE(reader.at_boundary());
  reader.feed("HTTP/1.1 101 OK\r\n\r\n");
  EXPECT_TRUE(reader.at_boundary());
  const std::string f = frame(true, 1, "abc");
  reader.feed(f.substr(0, 1));
  EXPECT_FALSE(reader.at_boundary());
  reader.feed(f.substr(1, 2));
  EXPECT_FALSE(reader.at_boundary());
  reader.feed(f.substr(3));
  EXPECT_TRUE(reader.at_boundary());
}

TEST(Ledger, SettlesEveryRequestOnce) {
  Ledger ledger;
  const auto ok = ledger.add(true, "a");
  const auto crossed = ledger.add(true, "b");
  const auto refused_up = ledger.add(true, "c");
  const auto refused_down = ledger.add(false, "d");
  const auto lost = ledger.add(true, "e");
  EXPECT_EQ(ledger.open_protected(), 4u);

  EXPECT_EQ(ledger.answer(ok, "a"), Ledger::Outcome::ok);
  EXPECT_EQ(ledger.answer(ok, "a"), Ledger::Outcome::duplicate);
  EXPECT_EQ(ledger.answer(crossed, "a"), Ledger::Outcome::crossed);
  EXPECT_EQ(ledger.refuse(refused_up), Ledger::Outcome::refused);
  EXPECT_EQ(ledger.refuse(refused_down), Ledger::Outcome::refused);
  EXPECT_EQ(ledger.answer("soak-99", "x"), Ledger::Outcome::unknown);
  EXPECT_EQ(ledger.answer("other-1", "x"), Ledger::Outcome::unknown);
  EXPECT_EQ(ledger.open_protected(), 1u);

  const auto c = ledger.finish();
  EXPECT_EQ(c.sent, 5u);
  EXPECT_EQ(c.answered, 1u);
  EXPECT_EQ(c.duplicated, 1u);
  EXPECT_EQ(c.crossed, 1u);
  EXPECT_EQ(c.unknown, 2u);
  EXPECT_EQ(c.lost_while_up, 2u) << "a refusal and a silence while the links were up";
  EXPECT_EQ(c.refused_link_down, 1u);
  EXPECT_EQ(c.unanswered_link_down, 0u);
  (void)lost;
}

TEST(Ledger, AFaultExcusesOnlyWhatWasOpen) {
  Ledger ledger;
  const auto before = ledger.add(true, "a");
  const auto answered_late = ledger.add(true, "b");
  ledger.fault();
  EXPECT_EQ(ledger.open_protected(), 0u);
  const auto after = ledger.add(true, "c");
  EXPECT_EQ(ledger.answer(answered_late, "b"), Ledger::Outcome::ok);
  const auto c = ledger.finish();
  EXPECT_EQ(c.answered_after_fault, 1u);
  EXPECT_EQ(c.unanswered_link_down, 1u) << before;
  EXPECT_EQ(c.lost_while_up, 1u) << after;
  EXPECT_EQ(ledger.answer(before, "a"), Ledger::Outcome::unknown) << "after the end";
}

// Plain blocking loopback sockets for the peers on either side of the proxy.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

Fd listen_loopback(std::uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return Fd();
  }
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

Fd connect_loopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

// Waits (generously) for one byte, or for the end of the connection. Returns the byte, -1 when
// the connection ended (EOF or reset), -2 when nothing happened in time.
int read_byte(const Fd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return -2;
  unsigned char c = 0;
  const ssize_t n = ::recv(fd.get(), &c, 1, 0);
  return n == 1 ? c : -1;
}

// The regression behind a soak that once waited forever: processes the soak started after a
// connection was proxied inherited the proxy's sockets, so a cut closed only the soak's copy
// and neither peer ever saw the connection end.
TEST(FaultProxy, ACutReachesBothPeersWhileAChildRuns) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  std::uint16_t upstream_port = 0;
  Fd listener = listen_loopback(upstream_port);
  ASSERT_GE(listener.get(), 0);
  auto proxy = FaultProxy::start(io.get_executor(), upstream_port);

  Fd client = connect_loopback(proxy->port());
  ASSERT_GE(client.get(), 0);
  Fd upstream(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(upstream.get(), 0);
  const char a = 'a', b = 'b';
  ASSERT_EQ(::send(client.get(), &a, 1, 0), 1);
  ASSERT_EQ(read_byte(upstream), 'a');
  ASSERT_EQ(::send(upstream.get(), &b, 1, 0), 1);
  ASSERT_EQ(read_byte(client), 'b');

  // A child started while the connection is open, as a restarted service or OBS is.
  const auto log = std::filesystem::temp_directory_path() /
                   ("soak-child-" + std::to_string(::getpid()) + ".log");
  {
    Child child({"/bin/sleep", "60"}, {}, log.string());
    ASSERT_TRUE(child.running());
    proxy->cut();
    EXPECT_EQ(read_byte(client), -1) << "the client never saw the cut";
    EXPECT_EQ(read_byte(upstream), -1) << "the upstream never saw the cut";
  }
  std::filesystem::remove(log);

  proxy->stop();
  work.reset();
  io.stop();
  runner.join();
}

// The reading faults hold back only what the agent sends: a deaf or slow peer still talks, and
// nothing held back is lost or reordered once it reads again.
TEST(FaultProxy, APeerThatStopsOrSlowsReadingHoldsBackOnlyTheClientsBytes) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  std::uint16_t upstream_port = 0;
  Fd listener = listen_loopback(upstream_port);
  ASSERT_GE(listener.get(), 0);
  auto proxy = FaultProxy::start(io.get_executor(), upstream_port);
  Fd client = connect_loopback(proxy->port());
  ASSERT_GE(client.get(), 0);
  Fd upstream(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(upstream.get(), 0);

  auto nothing_waiting = [](const Fd& fd, int ms) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  };
  auto read_exactly = [&](const Fd& fd, std::size_t n) {
    std::string got;
    while (got.size() < n) {
      const int c = read_byte(fd);
      if (c < 0) break;
      got += static_cast<char>(c);
    }
    return got;
  };

  // Paused for far longer than the test: the client's bytes wait, the upstream's pass.
  proxy->pause_reading(std::chrono::minutes(10));
  const std::string held = "held back while the peer is deaf";
  ASSERT_EQ(::send(client.get(), held.data(), held.size(), 0), static_cast<ssize_t>(held.size()));
  const char b = 'b';
  ASSERT_EQ(::send(upstream.get(), &b, 1, 0), 1);
  EXPECT_EQ(read_byte(client), 'b');
  EXPECT_TRUE(nothing_waiting(upstream, 300)) << "a deaf peer read the client's bytes";
  proxy->pause_reading(std::chrono::milliseconds(0));
  EXPECT_EQ(read_exactly(upstream, held.size()), held);

  // 100 bytes a second for far longer than the test: 2,000 bytes would take 20 s.
  proxy->read_slowly(100, std::chrono::minutes(10));
  std::string slow;
  for (int i = 0; i < 2000; ++i) slow += static_cast<char>('a' + i % 26);
  ASSERT_EQ(::send(client.get(), slow.data(), slow.size(), 0), static_cast<ssize_t>(slow.size()));
  ASSERT_EQ(::send(upstream.get(), &b, 1, 0), 1);
  EXPECT_EQ(read_byte(client), 'b');
  const std::string first = read_exactly(upstream, 5);  // a twentieth of a second's worth
  EXPECT_EQ(first, slow.substr(0, 5));
  proxy->read_slowly(100, std::chrono::milliseconds(0));
  EXPECT_EQ(first + read_exactly(upstream, slow.size() - 5), slow);

  proxy->stop();
  work.reset();
  io.stop();
  runner.join();
}

// A freeze stops the connections open at that moment in both directions without closing them,
// passes the connections made meanwhile, and loses nothing once it is over.
TEST(FaultProxy, AFreezeHoldsTheOpenConnectionsAndPassesNewOnes) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  std::uint16_t upstream_port = 0;
  Fd listener = listen_loopback(upstream_port);
  ASSERT_GE(listener.get(), 0);
  auto proxy = FaultProxy::start(io.get_executor(), upstream_port);
  Fd client = connect_loopback(proxy->port());
  ASSERT_GE(client.get(), 0);
  Fd upstream(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(upstream.get(), 0);
  auto nothing_waiting = [](const Fd& fd, int ms) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  };

  proxy->freeze(std::chrono::milliseconds(1500));
  const char up = 'u', down = 'd';
  ASSERT_EQ(::send(client.get(), &up, 1, 0), 1);
  ASSERT_EQ(::send(upstream.get(), &down, 1, 0), 1);
  EXPECT_TRUE(nothing_waiting(upstream, 300)) << "the frozen path carried the client's byte";
  EXPECT_TRUE(nothing_waiting(client, 0)) << "the frozen path carried the upstream's byte";

  Fd fresh = connect_loopback(proxy->port());
  ASSERT_GE(fresh.get(), 0);
  Fd fresh_upstream(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(fresh_upstream.get(), 0);
  const char n = 'n';
  ASSERT_EQ(::send(fresh.get(), &n, 1, 0), 1);
  EXPECT_EQ(read_byte(fresh_upstream), 'n');
  ASSERT_EQ(::send(fresh_upstream.get(), &n, 1, 0), 1);
  EXPECT_EQ(read_byte(fresh), 'n');

  // Over: what waited arrives, on the same connection.
  EXPECT_EQ(read_byte(upstream), 'u');
  EXPECT_EQ(read_byte(client), 'd');

  proxy->stop();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace sorvel::soak
