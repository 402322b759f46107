// The OBS client against the real OBS Studio 29 (obs-websocket 5.1.0), started and stopped by
// the scripts in real_obs/. Each OBS runs under its own Xvfb on a free loopback port.

#include "obs_client/messages.hpp"
#include "obs_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <signal.h>

namespace sorvel::obs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::kConnected;
using test::kDisconnected;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tcp = asio::ip::tcp;

const std::string kPassword = "harness-password";

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// leaves that port free for OBS to bind.
std::uint16_t free_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One OBS Studio process with its own state folder.
class RealObs {
 public:
  // state_ must be set before start(), which builds its log path and the script's argument from
  // it. mkdtemp replaces the X's in place, so the template has to be a writable array and not a
  // string literal.
  RealObs(std::uint16_t port, std::string password) : port_(port), password_(std::move(password)) {
    char tmpl[] = "/tmp/sorvel-real-obs.XXXXXX";
    state_ = ::mkdtemp(tmpl);
    start();
  }
  // A test may already have stopped OBS, so running_ decides whether a stop is still due. The
  // folder goes last because the stop script is given its path and stop.log is written there. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~RealObs() {
    if (running_) stop(false);
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
  }

  // Blocks until the start script returns and throws with the script's output if it fails. A later
  // call reuses the same port, password and state folder, so a client finds the restarted OBS at
  // the address it already has.
  void start() {
    std::string log = (state_ / "start.log").string();
    // The shell sees each value in single quotes, so neither the state path nor the password may
    // contain one. The log is truncated on each start, so the exception text shows only the latest
    // attempt.
    std::string cmd = "'" SORVEL_REAL_OBS_DIR "/start-real-obs.sh' '" + state_.string() + "' " +
                      std::to_string(port_) + " '" + password_ + "' >'" + log + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("OBS did not start: " + read(log));
    running_ = true;
  }
  // Clean quit (clients see close 1001), or a kill (clients see no close frame).
  void stop(bool kill) {
    // The prefix sets the variable for this one command only. The output is appended, so the log
    // keeps both stops of a test that stops OBS twice.
    std::string cmd = std::string(kill ? "OBS_STOP_SIGNAL=TERM " : "") +
                      "'" SORVEL_REAL_OBS_DIR "/stop-real-obs.sh' '" + state_.string() + "' >>'" +
                      (state_ / "stop.log").string() + "' 2>&1";
    // Cleared before the script runs, so the destructor does not try a second stop when this one
    // fails. The failure is recorded and not thrown because the destructor calls this method too.
    running_ = false;
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "stopping OBS failed";
  }
  std::uint16_t port() const { return port_; }

  // Stops or continues the OBS process itself (SIGSTOP: frozen, its sockets open).
  void signal(int sig) {
    // The process id is read from the file on each call, not cached, since start() can launch a
    // new process in the same folder.
    std::ifstream pids(state_ / "pids");
    std::string line;
    while (std::getline(pids, line)) {
      if (line.rfind("OBS_PID=", 0) == 0) {
        // "OBS_PID=" is 8 characters long, so "OBS_PID=4242" leaves "4242". A failed ASSERT leaves
        // only this method; the calling test goes on.
        ASSERT_EQ(::kill(static_cast<pid_t>(std::stoi(line.substr(8))), sig), 0);
        return;
      }
    }
    ADD_FAILURE() << "no OBS_PID in " << (state_ / "pids");
  }

 private:
  // A file that cannot be opened gives an empty string, so start() can still build its exception.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::uint16_t port_;
  std::string password_;
  std::filesystem::path state_;
  // True from a successful start() until the next stop() begins.
  bool running_ = false;
};

// Forwards TCP connections to OBS and notes when each one began: it shows how often the
// client tried to connect, which the client itself does not log for a refused password.
class CountingProxy {
 public:
  // The acceptor is already listening when the constructor returns, so port() is valid at once and
  // a client may dial before accept_loop() first runs.
  CountingProxy(asio::any_io_executor ex, std::uint16_t target)
      : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}), target_(target) {
    asio::co_spawn(ex, accept_loop(), asio::detached);
  }
  ~CountingProxy() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy made under the lock, so the test thread can examine it while accept_loop() adds
  // entries on the runtime.
  std::vector<std::chrono::steady_clock::time_point> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto client = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        // The inner scope releases the mutex before the next co_await; it must not stay locked
        // while the coroutine is suspended.
        std::lock_guard lock(mutex_);
        // Noted before OBS is dialled, so an attempt counts whatever becomes of it afterwards.
        accepted_.push_back(std::chrono::steady_clock::now());
      }
      auto upstream = std::make_shared<tcp::socket>(client.get_executor());
      co_await upstream->async_connect({asio::ip::make_address("127.0.0.1"), target_},
                                       asio::redirect_error(asio::use_awaitable, ec));
      // Leaving this turn of the loop destroys the client's socket, so the dialling side sees its
      // connection close.
      if (ec) continue;
      // Both pumps use both sockets, one to read and the other to write. Shared ownership keeps
      // the pair open until the second pump has ended.
      auto down = std::make_shared<tcp::socket>(std::move(client));
      asio::co_spawn(acceptor_.get_executor(), pump(down, upstream), asio::detached);
      asio::co_spawn(acceptor_.get_executor(), pump(upstream, down), asio::detached);
    }
  }
  // Copies one direction until a read or write fails. It is static and holds its sockets by
  // shared_ptr, so it needs nothing from the proxy object once it has started.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer;
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await from->async_read_some(asio::buffer(buffer),
                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Waiting for the full write before the next read keeps the bytes in order and holds at most
      // one buffer per direction.
      co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    // Only the sending half is closed: the peer learns that this direction has ended while the
    // other pump can still deliver what is on its way.
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  tcp::acceptor acceptor_;
  std::uint16_t target_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
};

ObsClientConfig quick_recovery() {
  ObsClientConfig c;
  c.retry_delay = 300ms;
  c.retry_max = 1s;
  return c;
}

// One OBS process serves the whole suite, so whatever a test changes in it stays for the tests
// after it. The runtime belongs to the fixture object and is new for each test; a harness local to
// the test body is destroyed before it.
class RealObsWithPassword : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { obs = new RealObs(free_port(), kPassword); }
  static void TearDownTestSuite() {
    delete obs;
    obs = nullptr;
  }
  // Needs a fresh harness, since it waits for exactly one "obs-status" event. A failed ASSERT ends
  // this helper but not the test that called it.
  void connect(test::ObsClientHarness& client) {
    client.connect(obs->port(), kPassword);
    ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
    ASSERT_THAT(client.events->of("obs-status"), ElementsAre(kConnected));
  }

  static inline RealObs* obs = nullptr;
  test::AsyncRuntime rt;
};

TEST_F(RealObsWithPassword, RightPasswordIdentifies) {
  test::ObsClientHarness client(rt, {});
  connect(client);
  EXPECT_THAT(client.out.all(), ElementsAre("[OBS] connected, rpcVersion=1"));
  EXPECT_THAT(client.err.all(), IsEmpty());
}

TEST_F(RealObsWithPassword, WrongPasswordIsSilentWithOneRetryFiveSecondsLater) {
  CountingProxy proxy(rt.executor(), obs->port());
  test::ObsClientHarness client(rt, {});  // the real 5 s
  client.connect(proxy.port(), "not-the-password");
  ASSERT_TRUE(eventually([&] { return proxy.accepted().size() == 2; }));
  // A third attempt within 3 s of the second would be counted below.
  std::this_thread::sleep_for(3s);
  auto attempts = proxy.accepted();
  ASSERT_EQ(attempts.size(), 2u);
  // The times are taken where the proxy accepts, not at the client's timer, so 100 ms of the 5 s
  // is left as slack.
  EXPECT_GE(attempts[1] - attempts[0], 4900ms);
  EXPECT_THAT(client.out.all(), IsEmpty());
  EXPECT_THAT(client.err.all(), IsEmpty());
  EXPECT_EQ(client.status_count(), 0u);
}

TEST_F(RealObsWithPassword, ForwardsRequestsAndFailures) {
  test::ObsClientHarness client(rt, {});
  connect(client);
  // The scene is not removed and the suite shares one OBS, so part of a new request id goes into
  // the name. A name already in use would make the first "create" fail with 601.
  const std::string scene = "sorvel-test-" + new_request_id().substr(0, 8);
  client.request("GetVersion", "version");
  client.request("CreateScene", "create", json{{"sceneName", scene}});
  client.request("NoSuchRequestType", "unknown");
  auto got = client.take_responses(3);
  ASSERT_EQ(got.size(), 3u);
  // OBS runs requests concurrently: the second CreateScene goes once the first has answered.
  client.request("CreateScene", "create-again", json{{"sceneName", scene}});
  auto again_got = client.take_responses(1);
  ASSERT_EQ(again_got.size(), 1u);
  got.push_back(again_got[0]);
  // Answers may arrive in any order, so they are looked up by id. at() throws on a missing id,
  // which fails the test.
  std::map<std::string, ObsResponse> by_id;
  for (auto& r : got) by_id.emplace(r.correlation_id, r);

  auto& version = by_id.at("version");
  EXPECT_EQ(version.response_data["obsWebSocketVersion"], "5.1.0");
  EXPECT_EQ(version.response_data["rpcVersion"], 1);
  EXPECT_FALSE(version.request_status);

  auto& create = by_id.at("create");
  EXPECT_TRUE(create.response_data.is_null());  // a success with nothing to return
  EXPECT_FALSE(create.request_status);

  auto& again = by_id.at("create-again");
  EXPECT_TRUE(again.response_data.is_null());
  ASSERT_TRUE(again.request_status);
  EXPECT_EQ((*again.request_status)["result"], false);
  EXPECT_EQ((*again.request_status)["code"], 601);  // ResourceAlreadyExists

  auto& unknown = by_id.at("unknown");
  ASSERT_TRUE(unknown.request_status);
  EXPECT_EQ((*unknown.request_status)["code"], 204);  // UnknownRequestType
  EXPECT_TRUE((*unknown.request_status)["comment"].is_string());
}

TEST_F(RealObsWithPassword, ManyInFlightKeepTheirCorrelationIds) {
  test::ObsClientHarness client(rt, {});
  connect(client);
  // Each request type answers with a shape of its own, so a crossed answer shows.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"GetVersion", "obsVersion"},
      {"GetSceneList", "scenes"},
      {"GetCurrentProgramScene", "currentProgramSceneName"},
      {"GetStats", "activeFps"},
  };
  for (int round = 0; round < 4; ++round) {
    // Request i uses kind i % 4. The id "2:7" is therefore a GetStats, and its answer must contain
    // "activeFps". All 32 answers are collected before the next round starts.
    for (int i = 0; i < 32; ++i) {
      client.request(kinds[i % kinds.size()].first,
                     std::to_string(round) + ":" + std::to_string(i));
    }
    auto got = client.take_responses(32);
    ASSERT_EQ(got.size(), 32u);
    std::set<std::string> seen;
    for (auto& r : got) {
      // insert() reports false for an id already seen, so a repeated answer fails even if its
      // content is right.
      EXPECT_TRUE(seen.insert(r.correlation_id).second) << r.correlation_id;
      int i = std::stoi(r.correlation_id.substr(r.correlation_id.find(':') + 1));
      EXPECT_TRUE(r.response_data.contains(kinds[i % kinds.size()].second))
          << r.correlation_id << " " << r.response_data.dump().substr(0, 200);
      EXPECT_FALSE(r.request_status);
    }
  }
  // take_responses() stops once it has 32 answers; a surplus one arriving later would be found in
  // the sink after this pause.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(client.sink->take().empty());
}

TEST(RealObsWithoutAuthentication, ConnectsWithOrWithoutPassword) {
  RealObs obs(free_port(), "");
  test::AsyncRuntime rt;
  for (std::string password : {"", "unused-password"}) {
    // The harness lives for one turn of the loop, so the first client has ended before the second
    // connects and each starts with no events recorded.
    test::ObsClientHarness client(rt, {});
    client.connect(obs.port(), password);
    ASSERT_TRUE(eventually([&] { return client.status_count() == 1; })) << password;
    EXPECT_THAT(client.out.all(), ElementsAre("[OBS] connected, rpcVersion=1"));
    client.request("GetVersion", "v");
    EXPECT_EQ(client.take_responses(1).size(), 1u);
  }
}

TEST(RealObsComesAndGoes, QuitAndKillAreReportedAndTheClientReconnects) {
  RealObs obs(free_port(), kPassword);
  test::AsyncRuntime rt;
  test::ObsClientHarness client(rt, quick_recovery());
  client.connect(obs.port(), kPassword);
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  // Counts the "obs-status" events so far. Each turn adds two, a loss and a return: the quit takes
  // it from 1 to 2 and 3, the kill to 4 and 5.
  std::size_t expected = 1;
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "quit");
    client.request("GetVersion", "before");
    ASSERT_EQ(client.take_responses(1).size(), 1u);
    // Taken before the stop, this count is also the index of the first "obs-link" event after it:
    // with 2 events so far, the loss is at index 2. Later redials append their own events behind
    // it.
    const auto links_before = client.events->of("obs-link").size();
    obs.stop(kill);
    ASSERT_TRUE(eventually([&] { return client.status_count() == expected + 1; }));
    EXPECT_EQ(client.events->of("obs-status").back(), kDisconnected);
    // A quitting OBS says so (ExitStarted, then 1001), and the row says it is closing; a killed
    // one just drops the connection.
    ASSERT_TRUE(eventually([&] { return client.events->of("obs-link").size() > links_before; }));
    auto lost = json::parse(client.events->of("obs-link")[links_before]);
    EXPECT_EQ(lost["state"], "waiting");
    if (kill) {
      EXPECT_FALSE(lost.contains("cause")) << lost;
    } else {
      EXPECT_EQ(lost["cause"], "obs-closing") << lost;
    }
    ASSERT_TRUE(
        eventually([&] { return client.err.count_starting("[OBS] connect failed: ") >= 1; }));
    // OBS returns on the same port, so the client has to find it by its own retries; no new
    // Connect is sent.
    obs.start();
    ASSERT_TRUE(eventually([&] { return client.status_count() == expected + 2; }, 60s));
    EXPECT_EQ(client.events->of("obs-status").back(), kConnected);
    expected += 2;
    client.request("GetVersion", "after");
    auto got = client.take_responses(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].correlation_id, "after");
  }
}

std::size_t count_cause(const test::ObsClientHarness& client, std::string_view cause) {
  std::size_t n = 0;
  for (const auto& text : client.events->of("obs-link")) {
    // Events without a cause read as an empty string, and each comparison adds 0 or 1.
    n += json::parse(text).value("cause", "") == cause;
  }
  return n;
}

TEST(RealObsFreezes, AStoppedObsIsNotRespondingAndLinkedAgainOnceItRuns) {
  RealObs obs(free_port(), kPassword);
  test::AsyncRuntime rt;
  auto config = quick_recovery();
  config.ping_after = 1s;
  config.answer_deadline = 2s;
  config.connect_bound = 3s;  // a frozen OBS takes the TCP connection and says nothing
  test::ObsClientHarness client(rt, config);
  client.connect(obs.port(), kPassword);
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  client.request("GetVersion", "before");
  ASSERT_EQ(client.take_responses(1).size(), 1u);

  // The kernel keeps a stopped process's sockets open and still completes TCP handshakes for its
  // listening port, so the client meets silence and not an error.
  obs.signal(SIGSTOP);
  // Continues OBS even when an ASSERT leaves the test early. Declared after obs, it is destroyed
  // first, so the process runs again before ~RealObs asks it to quit; a stopped process could not
  // act on that request. On the normal path this is a second SIGCONT.
  struct Continue {
    RealObs& obs;
    ~Continue() { obs.signal(SIGCONT); }
  } continue_at_the_end{obs};
  ASSERT_TRUE(eventually([&] { return count_cause(client, "obs-not-responding") == 1; }));
  ASSERT_TRUE(eventually([&] { return client.status_count() == 2; }));
  EXPECT_EQ(client.events->of("obs-status").back(), kDisconnected);
  EXPECT_EQ(client.err.count_starting("[OBS] connection lost: OBS answered nothing for "), 1u);
  // Dialled again meanwhile: the frozen OBS completes nothing.
  ASSERT_TRUE(eventually([&] { return count_cause(client, "timed-out") >= 1; }));

  obs.signal(SIGCONT);
  // Exactly three: connected, disconnected, connected. The dials that timed out in between must
  // add no "obs-status" event.
  ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }, 30s));
  EXPECT_EQ(client.events->of("obs-status").back(), kConnected);
  client.request("GetVersion", "after");
  auto got = client.take_responses(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].correlation_id, "after");
}

TEST(RealObsComesAndGoes, ARestartedObsIsLinkedWithinSecondsWithTheAgentsOwnTiming) {
  RealObs obs(free_port(), kPassword);
  test::AsyncRuntime rt;
  test::ObsClientHarness client(rt, {});  // 2 s steady after a loss, then 5 s doubling
  client.connect(obs.port(), kPassword);
  ASSERT_TRUE(eventually([&] { return client.status_count() == 1; }));
  obs.stop(false);
  ASSERT_TRUE(eventually([&] { return client.status_count() == 2; }));
  obs.start();  // returns once OBS takes connections
  // Read after start() has returned, so the time OBS itself needs to start is not counted.
  const auto back = std::chrono::steady_clock::now();
  // The wait allows far more than the 5 s checked below, so a slow link is still measured and
  // printed before the test fails.
  ASSERT_TRUE(eventually([&] { return client.status_count() == 3; }, 30s));
  const auto took = std::chrono::steady_clock::now() - back;
  std::printf("restarted OBS linked %.2f s after it took connections\n",
              std::chrono::duration<double>(took).count());
  EXPECT_LT(took, 5s);  // the quick interval, not the back-off's 5 s and more
}

}  // namespace
}  // namespace sorvel::obs
