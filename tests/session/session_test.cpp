// The session commands against the local service's REST endpoints, served for real over HTTP
// and HTTPS (with a test CA). Answers the service would never give (HTML from a proxy, tokens
// in the wrong place) are scripted per path in front of the real endpoints.

#include "session/session.hpp"

#include "core/backend_address.hpp"
#include "session/profile.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "dev_service/rest_api.hpp"
#include "net/http_client.hpp"
#include "net/server.hpp"
#include "session/answers.hpp"
#include "session/rest.hpp"
#include "support/async_test.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace sorvel::session {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Waiting ends as soon as a result is ready, so this bound costs time only when a command hangs.
constexpr auto kBound = 20s;  // generous: the machine is shared and slow

// The random suffix keeps runs beside each other apart, even for the same name. Any leftover of
// that name is removed before the directory is made, so the caller starts with an empty one.
// Removing it afterwards is the caller's job.
std::filesystem::path temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("sorvel-session-" + name + "-" + std::to_string(std::random_device{}()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// One CA for the whole program: SSL_CERT_FILE is set before any thread exists.
const test::TestCertificates& certificates() {
  // A function-local static runs its initialiser once, on the first call, so the certificates and
  // the trust setting always belong together. Later calls hand back the same object, and with it
  // the same directory.
  static const test::TestCertificates certs = [] {
    auto c = test::make_test_certificates(temp_dir("pki"));
    test::trust_only(c);
    return c;
  }();
  return certs;
}

// Ties the certificates to the whole run, not to a test. SetUp comes before the first test and
// makes the first call to certificates(), so the files exist before a fixture starts its pool.
// TearDown removes the directory after the last test, when no server reads the key files any more.
class CaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { certificates(); }
  void TearDown() override { std::filesystem::remove_all(certificates().dir); }
};
// Registration happens while the program's globals are initialised, which is before the tests are
// run. GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* const ca_environment = ::testing::AddGlobalTestEnvironment(new CaEnvironment);

// The one account the real endpoints know. Tests that sign in for real use this e-mail address and
// password; another pair gets the service's own refusal.
json service_settings() {
  return json::parse(R"({
    "access_token_lifetime_seconds": 600,
    "users": [
      {"uuid": "0b9a3c1e-5d2f-4e8a-9c71-2f4d6b8a0e11", "username": "demo", "email": "demo@sorvel.dev",
       "password": "demo-password", "subscription_status": "active"}
    ]
  })");
}

// An answer given word for word in place of the real endpoint's. The body is not checked here, so
// it may be empty, HTML or JSON of the wrong shape.
struct Scripted {
  int status;
  std::string content_type;
  std::string body;
};

// A loopback port where nothing listens and that no other program can take while the test runs
// (a stopped server's port may be reused by a test running beside it): bound, never listening.
class RefusingPort {
 public:
  // Binding to port 0 lets the system pick a free port. The socket is never put into the listening
  // state, so a connection attempt is refused at once, while the binding keeps the number taken
  // for as long as this object lives.
  RefusingPort() {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  std::string backend() const {
    return "ws://localhost:" + std::to_string(socket_.local_endpoint().port()) + "/";
  }

 private:
  // Declared before the socket, which is built from it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

// The local service's REST endpoints on a real socket, with scripted answers in front.
class LocalService {
 public:
  LocalService(asio::any_io_executor ex, bool tls, const test::ServerIdentity* identity = nullptr)
      : api_(*dev::parse_service_config(service_settings()).config) {
    net::ServerOptions options;
    if (tls) {
      // Without an identity a TLS service shows the certificate for localhost from the trusted CA,
      // which is the case that should connect. Tests of a rejected certificate pass their own. For
      // a plain service the argument has no effect.
      if (!identity) identity = &certificates().localhost;
      options.tls_cert_file = identity->cert_file.string();
      options.tls_key_file = identity->key_file.string();
    }
    net::ServerHandlers handlers;
    // The handler holds a bare pointer to this object, so the object must stay where it is and
    // outlive the server's work. That is why the destructor stops the server first.
    handlers.http = [this](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
      co_return answer(std::move(request));
    };
    auto started = net::Server::start(ex, options, handlers);
    if (!started) throw std::runtime_error("cannot start the test service: " + started.error_text);
    server_ = started.server;
  }
  ~LocalService() { server_->stop(); }

  std::uint16_t port() const { return server_->port(); }
  void stop() { server_->stop(); }
  // A second script for the same path replaces the first. It stays in force for each later request
  // until clear_scripts(), so a test that goes through several cases has to clear or replace it
  // between them.
  void script(std::string path, Scripted answer) {
    std::lock_guard lock(mutex_);
    scripted_[std::move(path)] = std::move(answer);
  }
  // Removes the scripts only. The recorded requests stay, so tests that count them over several
  // cases must compare with an earlier count.
  void clear_scripts() {
    std::lock_guard lock(mutex_);
    scripted_.clear();
  }
  // Returns a copy made under the lock, because a request still being handled may append to the
  // list while the test looks at it.
  std::vector<net::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Gives the tests the service's own view of a token without a request, so such a check does not
  // show up in requests().
  dev::RestApi& api() { return api_; }

 private:
  // The request is recorded before the answer is chosen, so requests() also counts those answered
  // by a script. An empty list therefore proves that no HTTP request arrived here, whichever way
  // it would have been answered.
  net::HttpResponse answer(net::HttpRequest request) {
    {
      // The lock covers the record and the script lookup and is released at the end of this block,
      // before the real endpoint does its work. The scripted answer is copied out while the lock
      // is held, since the test may clear the map at any moment.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      auto it = scripted_.find(std::string(request.path()));
      if (it != scripted_.end()) {
        net::HttpResponse r;
        r.status = it->second.status;
        r.headers = {{"Content-Type", it->second.content_type}};
        r.body = it->second.body;
        return r;
      }
    }
    dev::RestRequest rest{request.method, request.target, request.headers, request.body};
    auto reply = api_.handle(rest);
    net::HttpResponse r;
    r.status = static_cast<int>(reply.status);
    r.headers = reply.headers;
    r.body = reply.body;
    return r;
  }

  dev::RestApi api_;
  mutable std::mutex mutex_;
  std::map<std::string, Scripted> scripted_;
  std::vector<net::HttpRequest> requests_;
  std::shared_ptr<net::Server> server_;
};

// A service that takes the connection and then fails to answer in time: it stays silent (to the
// request, or to the TLS hello), or sends the head of an answer and stalls in its body.
class StallingService {
 public:
  // silent covers a client waiting for the first byte of an answer or of the TLS handshake.
  // head_then_stall covers one that already has a good status and headers and waits for the rest
  // of the body.
  enum class Mode { silent, head_then_stall };

  // The acceptor is bound and listening when it is constructed, so port() is valid and a client
  // can connect before the accept loop has run for the first time.
  explicit StallingService(Mode mode)
      : acceptor_(runtime_.context(), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(runtime_.context(), accept(mode), asio::detached);
  }
  // The accept loop uses acceptor_, so the runtime is shut down while that member still exists.
  ~StallingService() { runtime_.shutdown(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Every connection gets its own coroutine, so one that stalls does not keep the next from being
  // accepted. One instance can therefore take the separate connections of several commands.
  asio::awaitable<void> accept(Mode mode) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(runtime_.context(), stall(std::move(socket), mode), asio::detached);
    }
  }

  // Takes the socket by value and uses no member, so the connection lives exactly as long as this
  // coroutine. When it returns, the socket is closed.
  static asio::awaitable<void> stall(asio::ip::tcp::socket socket, Mode mode) {
    std::string request;
    if (mode == Mode::head_then_stall) {
      // Waits for the blank line that ends the request's head, so the answer begins only after the
      // client has sent its request.
      auto [ec, n] = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(request), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      // The head promises 100 bytes and only the opening brace follows, so the client has 1 byte
      // and waits for 99 more. A time limit that covered only the head would not end this.
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
      // The result of the write is not looked at: if the client has gone, the read loop below sees
      // the error and ends the coroutine.
      co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    }
    // Reads whatever comes and never answers, until the client goes away.
    char scratch[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch),
                                                     asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
    }
  }

  // One thread is enough, as the coroutines here only wait. It is declared before the acceptor,
  // which is built on its context.
  test::AsyncRuntime runtime_{1};
  asio::ip::tcp::acceptor acceptor_;
};

// Opened when the test is done with it, whatever happened: a job held by it never outlives the
// test.
class Gate {
 public:
  ~Gate() { open(); }
  // May be called more than once, and the destructor does call it again. The flag stays set, so a
  // wait() that starts after open() returns at once and no wake-up can be missed.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping and after each wake-up, so neither an early open()
    // nor a spurious wake-up gives a wrong result.
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// What a command wrote to standard output and standard error.
struct Output {
  std::string out;
  std::string err;
};

// Gives each test its own settings file, in-memory credential store, relay channel and event
// record, with a pool for the commands. The usual path is set_backend(), then run() with a command
// built from targets(), then checks through stored_tokens(), next_connect() and events_seen(). The
// pool's threads and the test thread both touch emitted, which is why events_mutex guards it.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : dir_(temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    credentials = std::make_shared<test::MemoryCredentialStore>();
    // Starts from default settings and writes below the test's own directory. The credential store
    // is shared with the test, which reads its entries and makes it fail on purpose.
    store = std::make_shared<SettingsStore>(dir_ / "settings.json", credentials, LoadedSettings{});
    auto [tx, rx] = make_channel<RelayCommand>();
    relay_tx = std::move(tx);
    relay_rx = std::move(rx);
    events = std::make_shared<EventBus>();
    // A command announces its events on the thread it runs on, so the record is written under the
    // lock. Name and payload are copied because the test reads them after the command has ended.
    events->add_sink([this](std::string_view name, const EventPayload& payload) {
      std::lock_guard lock(events_mutex);
      emitted.emplace_back(std::string(name), payload);
    });
  }
  ~SessionTest() override {
    // Work may still be running on the pool when a test ends, such as a revocation that logout()
    // left behind. Waiting for it here keeps it from using members or files that are about to go.
    pool.join();
    std::filesystem::remove_all(dir_);
  }

  // Changes only the settings in memory; the credential store and the file stay as they were. The
  // default tokens are recognisable old values: finding them again after a command shows that it
  // stored nothing.
  void set_backend(const std::string& url, std::string access = "old-access",
                   std::string refresh = "old-refresh") {
    auto s = store->lock();
    s->sorvelBackendUrl = url;
    s->accessToken = std::move(access);
    s->refreshToken = std::move(refresh);
    s->apiKey = "test-api-key";
  }
  // This address ends in a slash and the one of tls_backend() does not, so tests that use both
  // also cover the joining of base and path: each must give exactly one slash before user.
  std::string http_backend(const LocalService& service) {
    return "ws://localhost:" + std::to_string(service.port()) + "/";
  }
  std::string tls_backend(const LocalService& service) {
    return "wss://localhost:" + std::to_string(service.port());
  }

  // Built anew for each command, so a relay channel or HTTP limit that the test has changed by
  // then is the one used. The last field, the OBS part, is empty; tests that need it fill it in
  // themselves.
  SessionTargets targets() {
    return SessionTargets{store, relay_tx, events, &worker, http, std::nullopt};
  }

  template <class F>
  auto finish(F future, Output* output) {
    // The outcome is noted but not acted on yet. GoogleTest allows one capture at a time, so the
    // capture has to be ended even for a command that hangs, or the next one could not begin.
    bool ready = future.wait_for(kBound) == std::future_status::ready;
    if (output) {
      // Log lines still on their way would be missing from the captured text, so they are written
      // out before the capture is read.
      sorvel::log::flush();
      output->out = ::testing::internal::GetCapturedStdout();
      output->err = ::testing::internal::GetCapturedStderr();
    }
    if (!ready) throw std::runtime_error("the command did not finish");
    // An exception thrown inside the command is rethrown here, in the test's own thread, where
    // GoogleTest reports it as a failure.
    return future.get();
  }

  // Runs the command on the pool and waits for it, capturing what it wrote.
  template <class T>
  T run(asio::awaitable<T> command, Output* output = nullptr) {
    // use_future needs a default-constructible value; Result has none.
    auto wrapped = [](asio::awaitable<T> c) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(c);
    };
    // The capture must begin before the coroutine is spawned: the pool may run it at once, and its
    // first log line would otherwise escape.
    capture(output);
    return std::move(
        *finish(asio::co_spawn(pool, wrapped(std::move(command)), asio::use_future), output));
  }
  // A future of void carries no value, so this overload needs no optional around the result.
  void run(asio::awaitable<void> command, Output* output = nullptr) {
    capture(output);
    finish(asio::co_spawn(pool, std::move(command), asio::use_future), output);
  }

  static void capture(Output* output) {
    if (output) {
      sorvel::log::flush();  // lines of earlier steps stay out of this capture
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
    }
  }

  // Takes one waiting command without blocking. That is enough because run() returns only after
  // the command has finished sending. An empty result means nothing was queued, and any other kind
  // of relay command throws, so a false result also rules those out.
  std::optional<relay_cmd::Connect> next_connect() {
    auto polled = relay_rx.try_receive();
    if (!polled.item) return std::nullopt;
    auto* connect = std::get_if<relay_cmd::Connect>(&*polled.item);
    if (!connect) throw std::runtime_error("another relay command than Connect");
    return *connect;
  }

  // Both tokens are read under one lock, so they belong to the same moment and a pair that is half
  // replaced is never returned.
  std::pair<std::string, std::string> stored_tokens() {
    auto s = store->lock();
    return {s->accessToken, s->refreshToken};
  }

  // A file that does not exist reads as an empty string. A check that a token is absent would then
  // pass for nothing, so it needs a second check that the expected empty field is there.
  std::string settings_file() {
    std::ifstream in(dir_ / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::pair<std::string, EventPayload>> events_seen() {
    std::lock_guard lock(events_mutex);
    return emitted;
  }

  std::filesystem::path dir_;
  asio::thread_pool pool{2};
  OrderedWorker worker;  // ends before the pool it posts to
  net::HttpOptions http;
  std::shared_ptr<test::MemoryCredentialStore> credentials;
  std::shared_ptr<SettingsStore> store;
  RelayCommandSender relay_tx;
  RelayCommandReceiver relay_rx;
  std::shared_ptr<EventBus> events;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, EventPayload>> emitted;
};

// Moves on by one character after each hit, so overlapping hits count: "aa" occurs twice in "aaa".
// The tests pass non-empty parts; an empty one would match at every position and at the end.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

TEST_F(SessionTest, LoginStoresTheTokensThenConnectsTheRelay) {
  // Both schemes run through the same checks. Only the derived address differs: ws becomes http
  // and wss becomes https, while the relay must still receive the backend setting itself.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    LocalService service(pool.get_executor(), tls);
    std::string backend = tls ? tls_backend(service) : http_backend(service);
    std::string address = (tls ? "https" : "http") + std::string("://localhost:") +
                          std::to_string(service.port()) + "/user/auth/login";
    set_backend(backend);
    Output output;
    auto result = run(login(targets(), "demo@sorvel.dev", "demo-password"), &output);
    ASSERT_TRUE(result) << result.error();
    const auto& tokens = result.value();
    EXPECT_TRUE(service.api().validate_access_token(tokens.access_token));
    EXPECT_FALSE(tokens.refresh_token.empty());
    // Compares the text, not the parsed value, so the field names and their order are fixed as
    // well as the contents.
    EXPECT_EQ(tokens.to_json().dump(), R"({"accessToken":")" + tokens.access_token +
                                           R"(","refreshToken":")" + tokens.refresh_token + "\"}");

    EXPECT_EQ(stored_tokens(), std::pair(tokens.access_token, tokens.refresh_token));
    auto entries = credentials->entries();
    EXPECT_EQ(entries["accessToken"], tokens.access_token);
    EXPECT_EQ(entries["refreshToken"], tokens.refresh_token);
    // The two checks belong together: the token is not in the file, and the file was written, with
    // an empty string in the token's place.
    EXPECT_EQ(settings_file().find(tokens.access_token), std::string::npos);
    EXPECT_NE(settings_file().find("\"accessToken\": \"\""), std::string::npos);

    auto connect = next_connect();
    ASSERT_TRUE(connect);
    // The relay gets the backend setting unchanged, with its ws or wss scheme and any trailing
    // slash, and not the address derived for the REST requests.
    EXPECT_EQ(connect->url, backend);
    EXPECT_EQ(connect->token, tokens.access_token);
    EXPECT_EQ(connect->api_key, "test-api-key");
    EXPECT_FALSE(next_connect());

    // The whole output is compared, so an additional line fails the test too. The order matters as
    // well: the relay line comes after the response line.
    EXPECT_EQ(output.out, "[IPC] login attempt { email: demo@sorvel.dev, url: " + address +
                              " }\n"
                              "[IPC] login response { status: 200 OK, hasToken: true }\n"
                              "[IPC] connecting relay to " +
                              backend + "\n");
    EXPECT_EQ(output.err, "");
    for (const auto& secret :
         {std::string("demo-password"), tokens.access_token, tokens.refresh_token}) {
      EXPECT_EQ(output.out.find(secret), std::string::npos);
    }
    EXPECT_TRUE(events_seen().empty()) << "login announces nothing";

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/user/auth/login");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"email":"demo@sorvel.dev","password":"demo-password"})");
  }
}

// A sign-in brings OBS back with the stored target, after the relay, when the user wants it
// linked, unless there is nothing to dial or OBS is up already.
TEST_F(SessionTest, LoginBringsObsBackWhenWantedAndDown) {
  LocalService service(pool.get_executor(), false);
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    bool connected, wanted, dialled;
  };
  // The relink needs a host, a port other than 0, OBS not connected and OBS wanted. The first row
  // meets all four; each of the others breaks exactly one, so a failing row points at the
  // condition that was missed.
  const Case cases[] = {
      {"a stored target", "192.168.1.20", 4460, false, true, true},
      {"no host", "", 4455, false, true, false},
      {"no port", "192.168.1.20", 0, false, true, false},
      {"OBS already connected", "192.168.1.20", 4460, true, true, false},
      {"OBS not wanted (never connected, or disconnected)", "192.168.1.20", 4460, false, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_backend(http_backend(service), "", "");
    {
      auto s = store->lock();
      s->obsHost = c.host;
      s->obsPort = c.port;
      s->obsPassword = "obs-pass";
    }
    auto flags = std::make_shared<StatusFlags>();
    flags->obs_connected = c.connected;
    flags->obs_wanted = c.wanted;
    // Each row has its own channel, so a command left over from one row cannot be taken for that
    // of the next.
    auto [obs_tx, obs_rx] = make_channel<ObsCommand>();
    SessionTargets t = targets();
    t.obs = ObsRejoin{obs_tx, flags};
    auto result = run(login(std::move(t), "demo@sorvel.dev", "demo-password"));
    ASSERT_TRUE(result) << result.error();
    // The relay connect is required in every row, because whether OBS is dialled must not affect
    // it.
    ASSERT_TRUE(next_connect());
    auto polled = obs_rx.try_receive();
    ASSERT_EQ(polled.item.has_value(), c.dialled);
    if (!c.dialled) continue;
    auto* connect = std::get_if<obs_cmd::Connect>(&*polled.item);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->host, c.host);
    EXPECT_EQ(connect->port, c.port);
    EXPECT_EQ(connect->password, "obs-pass");
  }
}

// The service's answers that matter, each with what login makes of them.
TEST_F(SessionTest, LoginAnswersAndTheirErrorTexts) {
  struct Case {
    const char* name;
    std::optional<Scripted> answer;  // none: the real endpoint
    const char* password;
    const char* error;                           // nullptr: success
    const char* response_line;                   // nullptr: no "login response" line
    std::pair<std::string, std::string> stored;  // tokens afterwards ("*" = the new ones)
  };
  // What set_backend() puts in by default. A refused sign-in must leave the earlier session as it
  // was, not clear it.
  const std::pair<std::string, std::string> unchanged{"old-access", "old-refresh"};
  // hasToken tells whether the body carries a string access token, whatever the status. The 500
  // row carries one, logs true and still fails. An answer that is JSON always gets a response
  // line, even an array; one that is not JSON fails before that line. A missing refresh token is
  // accepted on success.
  const Case cases[] = {
      {"wrong password", std::nullopt, "wrong", "Invalid email or password",
       "status: 401 Unauthorized, hasToken: false", unchanged},
      {"refusal without message", Scripted{401, "application/json", R"({"error":"nope"})"},
       "demo-password", "Login failed", "status: 401 Unauthorized, hasToken: false", unchanged},
      {"message that is not a string", Scripted{403, "application/json", R"({"message":42})"},
       "demo-password", "Login failed", "status: 403 Forbidden, hasToken: false", unchanged},
      {"empty message", Scripted{403, "application/json", R"({"message":""})"}, "demo-password",
       "Login failed", "status: 403 Forbidden, hasToken: false", unchanged},
      {"refusal that carries a token",
       Scripted{500, "application/json",
                R"({"access_token":"a","message":"Down for maintenance"})"},
       "demo-password", "Down for maintenance", "status: 500 Internal Server Error, hasToken: true",
       unchanged},
      {"status without a standard phrase",
       Scripted{599, "application/json", R"({"message":"odd"})"}, "demo-password", "odd",
       "status: 599 <unknown status code>, hasToken: false", unchanged},
      {"no access token", Scripted{200, "application/json", R"({"refresh_token":"r"})"},
       "demo-password", "No access token in response", "status: 200 OK, hasToken: false",
       unchanged},
      {"access token not a string", Scripted{200, "application/json", R"({"access_token":7})"},
       "demo-password", "No access token in response", "status: 200 OK, hasToken: false",
       unchanged},
      {"an array", Scripted{200, "application/json", R"(["access_token"])"}, "demo-password",
       "No access token in response", "status: 200 OK, hasToken: false", unchanged},
      {"HTML from a proxy", Scripted{502, "text/html", "<html><body>Bad Gateway</body></html>"},
       "demo-password", "The service's answer is not JSON", nullptr, unchanged},
      {"empty body", Scripted{200, "application/json", ""}, "demo-password",
       "The service's answer is not JSON", nullptr, unchanged},
      {"no refresh token",
       Scripted{200, "application/json", R"({"access_token":"only-access"})"},
       "demo-password",
       nullptr,
       "status: 200 OK, hasToken: true",
       {"only-access", ""}},
      {"refresh token not a string",
       Scripted{201, "application/json", R"({"access_token":"a2","refresh_token":null})"},
       "demo-password",
       nullptr,
       "status: 201 Created, hasToken: true",
       {"a2", ""}},
  };
  LocalService service(pool.get_executor(), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the old tokens back before each row, so that the result of an earlier row cannot pass
    // for an unchanged one.
    set_backend(http_backend(service));
    if (c.answer) service.script("/user/auth/login", *c.answer);
    Output output;
    auto result = run(login(targets(), "demo@sorvel.dev", c.password), &output);
    // Only rows with an answer set a script, so it is removed here for the next row that wants the
    // real endpoint.
    service.clear_scripts();
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_FALSE(next_connect());
      EXPECT_EQ(count(output.out, "[IPC] connecting relay"), 0);
    } else {
      ASSERT_TRUE(result) << result.error();
      // Where the answer has no usable refresh token, the stored one becomes empty. The old value
      // may not stay, since it belongs to the session that was just replaced.
      EXPECT_EQ(result.value().access_token, c.stored.first);
      EXPECT_EQ(result.value().refresh_token, c.stored.second);
      auto connect = next_connect();
      ASSERT_TRUE(connect);
      EXPECT_EQ(connect->token, c.stored.first);
    }
    EXPECT_EQ(stored_tokens(), c.stored);
    EXPECT_EQ(
        count(output.out, "[IPC] login attempt { email: demo@sorvel.dev, url: http://localhost:"),
        1);
    if (c.response_line) {
      EXPECT_EQ(
          count(output.out, std::string("[IPC] login response { ") + c.response_line + " }\n"), 1)
          << output.out;
    } else {
      EXPECT_EQ(count(output.out, "login response"), 0) << output.out;
    }
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(count(output.out, c.password), 0);
  }
}

// Requests that get no answer fail with the HTTP client's text, and nothing changes.
TEST_F(SessionTest, LoginThatCannotReachTheServiceFailsWithTheClientsText) {
  LocalService plain(pool.get_executor(), false);
  LocalService other_host(pool.get_executor(), true, &certificates().other_host);
  // A second CA made only for this test. trust_only() was called for the program's own CA, so a
  // certificate from this one has the right host name but no trusted issuer.
  auto untrusted_ca = test::make_test_certificates(dir_ / "untrusted");
  LocalService untrusted(pool.get_executor(), true, &untrusted_ca.localhost);
  RefusingPort stopped;

  struct Case {
    std::string name;
    std::string backend;
    std::string_view error;
  };
  // The rows fail at different stages: reading the address, the rule against clear text, the
  // connection, and the TLS handshake. A server that does not speak TLS has its own text, apart
  // from a certificate that was received and rejected. Port 70000 is above the highest port,
  // 65535.
  const Case cases[] = {
      {"nothing listens", stopped.backend(), net::http_error::kConnectionRefused},
      {"certificate for another host", tls_backend(other_host),
       net::http_error::kCertificateRejected},
      {"certificate from an unknown CA", tls_backend(untrusted),
       net::http_error::kCertificateRejected},
      {"plain HTTP server behind wss", tls_backend(plain), net::http_error::kTlsFailed},
      {"not a WebSocket or HTTP address", "localhost:" + std::to_string(plain.port()),
       net::http_error::kInvalidAddress},
      {"unknown scheme", "ftp://localhost:" + std::to_string(plain.port()),
       net::http_error::kInvalidAddress},
      {"port out of range", "ws://localhost:70000", net::http_error::kInvalidAddress},
      // Refused before the name is looked up: this one would not resolve.
      {"clear text to a host other than this computer", "ws://sorvel.invalid:8080",
       kClearTextRefused},
      {"clear text to another address", "http://10.255.255.1:8080", kClearTextRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_backend(c.backend);
    Output output;
    auto result = run(login(targets(), "demo@sorvel.dev", "demo-password"), &output);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(stored_tokens(), (std::pair<std::string, std::string>("old-access", "old-refresh")));
    EXPECT_FALSE(next_connect());
    // The attempt is logged before the address is judged or a connection is made, so even an
    // address that is refused outright leaves this line. No response line may follow, since no
    // answer came.
    EXPECT_EQ(count(output.out, "[IPC] login attempt"), 1);
    EXPECT_EQ(count(output.out, "login response"), 0);
  }
  EXPECT_TRUE(other_host.requests().empty()) << "no request may reach a host that failed the check";
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(SessionTest, LoginKeepsALineBreakInTheEmailOutOfTheLog) {
  LocalService service(pool.get_executor(), false);
  set_backend(http_backend(service));
  Output output;
  auto result = run(login(targets(), "x@y.z\n[IPC] forged", "pw"), &output);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid email or password");
  // Two line ends are expected, one for the attempt and one for the response. A raw break in the
  // e-mail address would make it three and let the caller write a log line of its own; it appears
  // as \x0a instead.
  EXPECT_EQ(count(output.out, "\n"), 2) << output.out;
  EXPECT_EQ(count(output.out, "email: x@y.z\\x0a[IPC] forged, url:"), 1) << output.out;
}

TEST_F(SessionTest, LoginWhoseRelayClientIsGoneFailsAfterStoringTheTokens) {
  LocalService service(pool.get_executor(), false);
  set_backend(http_backend(service));
  // Replacing the receiver destroys the channel's only receiving end, so the command's send fails
  // from here on.
  relay_rx = RelayCommandReceiver();  // the relay client has ended
  Output output;
  auto result = run(login(targets(), "demo@sorvel.dev", "demo-password"), &output);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "channel closed");
  // The sign-in itself has worked and its tokens are kept, in memory and in the credential store.
  // Only the last step failed, and its error is what the command returns.
  auto [access, refresh] = stored_tokens();
  EXPECT_TRUE(service.api().validate_access_token(access));
  EXPECT_EQ(credentials->entries()["accessToken"], access);
  EXPECT_EQ(count(output.out, "[IPC] connecting relay to "), 1);
}

TEST_F(SessionTest, RefreshStoresTheRotatedPairAnnouncesItAndReconnects) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    LocalService service(pool.get_executor(), tls);
    std::string backend = tls ? tls_backend(service) : http_backend(service);
    set_backend(backend);
    // A real sign-in comes first, because the real refresh endpoint accepts only a refresh token
    // that it has issued itself.
    auto signed_in = run(login(targets(), "demo@sorvel.dev", "demo-password"));
    ASSERT_TRUE(signed_in) << signed_in.error();
    ASSERT_TRUE(next_connect());
    {
      std::lock_guard lock(events_mutex);
      emitted.clear();
    }

    Output output;
    auto result = run(refresh_session(targets()), &output);
    ASSERT_TRUE(result) << result.error();
    auto [access, refresh] = stored_tokens();
    // Both tokens must differ from the earlier pair. Keeping the old refresh token would break the
    // next renewal, as the service has rotated it.
    EXPECT_NE(access, signed_in.value().access_token);
    EXPECT_NE(refresh, signed_in.value().refresh_token);
    EXPECT_TRUE(service.api().validate_access_token(access));
    EXPECT_EQ(credentials->entries()["refreshToken"], refresh);
    EXPECT_EQ(output.out, "") << "refresh_session writes no log line";
    EXPECT_EQ(output.err, "");

    auto seen = events_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "settings-updated");
    // The event carries the complete settings, tokens included, as they stand after the change. A
    // snapshot taken now must therefore give the same JSON.
    AgentSettings expected = store->snapshot();
    EXPECT_EQ(seen[0].second.dump(), settings_to_json(expected).dump());
    EXPECT_EQ(seen[0].second["accessToken"], access);

    auto connect = next_connect();
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->url, backend);
    EXPECT_EQ(connect->token, access);
    EXPECT_EQ(connect->api_key, "test-api-key");

    auto requests = service.requests();
    // The first request is the sign-in and the second the refresh. The body must hold the refresh
    // token from before the rotation, which is read from the sign-in's result because the store
    // already has the new one.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/user/auth/refresh");
    EXPECT_EQ(requests[1].body, R"({"refresh_token":")" + signed_in.value().refresh_token + "\"}");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
  }
}

// Only the service's refusal of the refresh token ends the session here; every other failure
// keeps the tokens for the page's next try.
TEST_F(SessionTest, RefreshFailuresKeepTheTokensUnlessTheServiceRefusesThem) {
  struct Case {
    const char* name;
    std::optional<Scripted> answer;  // none: the real endpoint
    std::string_view error;
    bool ends_session;
  };
  // Not every status in the 400 range ends the session: 400 and 401 do, while 408 and 429 only
  // mean that the service could not deal with the request now. A 200 answer with unusable contents
  // keeps the tokens too. The new pair is read from below data, so tokens at the top level do not
  // count.
  const Case cases[] = {
      {"unknown refresh token", std::nullopt, "Invalid or expired refresh token", true},
      {"refusal without message", Scripted{400, "application/json", "{}"}, "Session refresh failed",
       true},
      {"empty message", Scripted{401, "application/json", R"({"message":""})"},
       "Session refresh failed", true},
      {"server error", Scripted{500, "application/json", "{}"}, "Session refresh failed", false},
      {"unavailable", Scripted{503, "application/json", R"({"message":"down"})"}, "down", false},
      {"request time-out", Scripted{408, "application/json", "{}"}, "Session refresh failed",
       false},
      {"too many requests", Scripted{429, "application/json", R"({"message":"slow down"})"},
       "slow down", false},
      {"tokens at the top level",
       Scripted{200, "application/json", R"({"access_token":"a","refresh_token":"r"})"},
       "No access token in refresh response", false},
      {"data is not an object", Scripted{200, "application/json", R"({"data":"a"})"},
       "No access token in refresh response", false},
      {"data without refresh token",
       Scripted{200, "application/json", R"({"data":{"access_token":"a"}})"},
       "No refresh token in refresh response", false},
      {"refresh token not a string",
       Scripted{200, "application/json", R"({"data":{"access_token":"a","refresh_token":1}})"},
       "No refresh token in refresh response", false},
      {"HTML from a proxy", Scripted{502, "text/html", "<html>Bad Gateway</html>"},
       net::http_error::kNotJson, false},
  };
  LocalService service(pool.get_executor(), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_backend(http_backend(service));
    // set_backend() does not reach the credential store, so the entry is put there by hand.
    // Without it, the later check that a refused token was removed would pass even if nothing had
    // been removed.
    credentials->set("refreshToken", "old-refresh");
    service.clear_scripts();
    {
      std::lock_guard lock(events_mutex);
      emitted.clear();
    }
    if (c.answer) service.script("/user/auth/refresh", *c.answer);
    Output output;
    auto result = run(refresh_session(targets()), &output);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(next_connect());
    EXPECT_EQ(output.out + output.err, "");
    if (!c.ends_session) {
      EXPECT_EQ(stored_tokens(),
                (std::pair<std::string, std::string>("old-access", "old-refresh")));
      EXPECT_EQ(credentials->entries()["refreshToken"], "old-refresh") << "nothing was saved";
      EXPECT_TRUE(events_seen().empty());
      continue;
    }
    // A refusal clears both tokens, the access token too, and the stored entry is removed, not
    // left behind as an empty value.
    EXPECT_EQ(stored_tokens(), (std::pair<std::string, std::string>("", "")));
    EXPECT_FALSE(credentials->entries().contains("refreshToken"));
    // The page learns from this event that the session is over. In the other rows nothing changed,
    // so there is nothing to announce.
    auto seen = events_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "settings-updated");
    EXPECT_EQ(seen[0].second["accessToken"], "");
  }

  RefusingPort stopped;
  set_backend(stopped.backend());
  auto unreachable = run(refresh_session(targets()));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), net::http_error::kConnectionRefused);
  EXPECT_EQ(stored_tokens(), (std::pair<std::string, std::string>("old-access", "old-refresh")));
}

TEST_F(SessionTest, RefreshWithoutARefreshTokenSendsNothing) {
  LocalService service(pool.get_executor(), false);
  // The access token is present and only the refresh token is missing. The command must stop at
  // that, before any request is made.
  set_backend(http_backend(service), "old-access", "");
  auto result = run(refresh_session(targets()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No refresh token available");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(next_connect());
}

TEST_F(SessionTest, RefreshWhoseRelayClientIsGoneFailsAfterStoringAndAnnouncing) {
  LocalService service(pool.get_executor(), false);
  service.script(
      "/user/auth/refresh",
      Scripted{200, "application/json", R"({"data":{"access_token":"a2","refresh_token":"r2"}})"});
  set_backend(http_backend(service));
  relay_rx = RelayCommandReceiver();
  auto result = run(refresh_session(targets()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "channel closed");
  // The order of steps shows in what is left after the failure: the new pair is stored and one
  // event is out, and only then did the relay step fail. Storing first matters because the service
  // no longer accepts the old refresh token.
  EXPECT_EQ(stored_tokens(), (std::pair<std::string, std::string>("a2", "r2")));
  EXPECT_EQ(events_seen().size(), 1u);
}

TEST_F(SessionTest, LogoutClearsTheTokensAndRevokesTheTakenOne) {
  LocalService service(pool.get_executor(), true);
  set_backend(tls_backend(service));
  auto signed_in = run(login(targets(), "demo@sorvel.dev", "demo-password"));
  ASSERT_TRUE(signed_in);
  ASSERT_TRUE(next_connect());
  // Compared as a whole later on, so a sign-out that changed the backend address, the API key or
  // another setting would be noticed.
  auto before = store->snapshot();

  // Signing out has two steps. sign_out() clears the tokens locally and returns what the service
  // still has to be told; revoke() sends that. Running them separately lets the test look at the
  // state in between.
  auto revocation = run(sign_out(targets()));
  ASSERT_TRUE(revocation);
  AgentSettings expected = before;
  expected.accessToken = expected.refreshToken = "";
  EXPECT_EQ(store->snapshot(), expected);
  EXPECT_FALSE(credentials->entries().contains("accessToken"));
  EXPECT_FALSE(credentials->entries().contains("refreshToken"));
  // The one request is the sign-in from the start of the test.
  EXPECT_EQ(service.requests().size(), 1u) << "nothing sent yet";

  Output output;
  run(revoke(targets(), *revocation), &output);
  EXPECT_FALSE(service.api().validate_access_token(signed_in.value().access_token));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/user/auth/logout");
  // The token comes from the revocation. It could not be read from the store any more, which is
  // already empty at this point.
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + signed_in.value().access_token);
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(next_connect()) << "logout sends no relay command";
  EXPECT_TRUE(events_seen().empty());
  EXPECT_EQ(output.out + output.err, "");

  // Any answer is accepted: a refusal of the now unknown token writes nothing either.
  run(revoke(targets(), *revocation), &output);
  EXPECT_EQ(output.out + output.err, "");
}

// The sign-out takes effect before the service answers: a service that never does cannot keep
// the user signed in.
TEST_F(SessionTest, LogoutAnswersBeforeTheServiceDoes) {
  StallingService silent(StallingService::Mode::silent);
  http.timeout = std::chrono::hours(1);  // only the end of the service ends the revocation
  set_backend("ws://127.0.0.1:" + std::to_string(silent.port()));
  // If logout() waited for the service, run() would give up after kBound and throw, as the
  // client's own limit is an hour. The revocation left on the pool ends when the silent service is
  // destroyed, which happens before the fixture waits for the pool.
  run(logout(targets()));
  EXPECT_EQ(stored_tokens(), (std::pair<std::string, std::string>("", "")));
  EXPECT_FALSE(next_connect());
}

TEST_F(SessionTest, LogoutWithoutATokenSendsNothing) {
  LocalService service(pool.get_executor(), false);
  // Without an access token there is nothing to revoke, so sign_out() returns no revocation. The
  // refresh token that is still there must be cleared all the same.
  set_backend(http_backend(service), "", "old-refresh");
  Output output;
  EXPECT_FALSE(run(sign_out(targets()), &output));
  run(logout(targets()), &output);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(stored_tokens(), (std::pair<std::string, std::string>("", "")));
  EXPECT_EQ(output.out + output.err, "");
}

TEST_F(SessionTest, ARevocationThatCannotBeSentIsOnlyLogged) {
  LocalService service(pool.get_executor(), false);
  LocalService other_host(pool.get_executor(), true, &certificates().other_host);
  RefusingPort stopped;
  struct Case {
    const char* name;
    std::string backend;
    std::string token;
    std::string_view error;
  };
  // The last two rows use a service that is running and would answer, so its empty request list
  // shows that the token was stopped on this side.
  const Case cases[] = {
      {"unreachable", stopped.backend(), "tok-1", net::http_error::kConnectionRefused},
      {"certificate for another host", tls_backend(other_host), "tok-2",
       net::http_error::kCertificateRejected},
      // A token that cannot be a header value is never sent, and never shown.
      {"line break in the token", http_backend(service), "tok-3\r\nX-Injected: 1",
       net::http_error::kBadHeader},
      // Longer than a header value may be: Beast would throw, and logout must still answer.
      {"token too long for a header", http_backend(service), std::string(70000, 't'),
       net::http_error::kBadHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_backend(c.backend, c.token);
    // The local part succeeds whatever the backend address or the token looks like, since nothing
    // is sent here. The trouble starts only in revoke().
    auto revocation = run(sign_out(targets()));
    ASSERT_TRUE(revocation);
    EXPECT_EQ(revocation->access_token, c.token);
    EXPECT_EQ(stored_tokens().first, "");
    Output output;
    run(revoke(targets(), *revocation), &output);
    EXPECT_EQ(output.out, "");
    // The whole of standard error is compared, so the token cannot appear beside the message.
    EXPECT_EQ(output.err, "[IPC] logout: failed to revoke session on the backend: " +
                              std::string(c.error) + "\n");
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(other_host.requests().empty());
}

// Tokens that cannot be stored are used for this run (a machine without a keyring could never
// sign in otherwise; a refresh has rotated the old pair out), announced, and the command says
// they will not outlive it.
TEST_F(SessionTest, TokensThatCannotBeStoredFailTheCommandWithAPlainText) {
  LocalService service(pool.get_executor(), false);
  service.script(
      "/user/auth/refresh",
      Scripted{200, "application/json", R"({"data":{"access_token":"a2","refresh_token":"r2"}})"});
  set_backend(http_backend(service));
  // From here on the credential store reports this error. The service still answers normally, so
  // each command gets new tokens and fails only when it stores them.
  credentials->fail_with("keyring is locked");
  const std::string expected =
      "The sign-in could not be stored: credential store: keyring is locked";

  auto signed_in = run(login(targets(), "demo@sorvel.dev", "demo-password"));
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error(), expected);
  // The kind lets a caller tell this apart from a sign-in that was refused: here the tokens are
  // valid and in use, although the command returns an error.
  EXPECT_EQ(signed_in.error_kind(), ErrorKind::not_stored);
  auto [access, refresh] = stored_tokens();
  EXPECT_TRUE(service.api().validate_access_token(access));
  auto login_connect = next_connect();
  ASSERT_TRUE(login_connect);
  EXPECT_EQ(login_connect->token, access);
  // A sign-in that is stored properly announces nothing, because its answer carries the tokens.
  // Here the answer is an error, so the event is what brings them to the page.
  ASSERT_EQ(events_seen().size(), 1u);
  EXPECT_EQ(events_seen()[0].second["accessToken"], access);
  {
    std::lock_guard lock(events_mutex);
    emitted.clear();
  }

  auto refreshed = run(refresh_session(targets()));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), expected);
  EXPECT_EQ(refreshed.error_kind(), ErrorKind::not_stored);
  EXPECT_EQ(stored_tokens(), (std::pair<std::string, std::string>("a2", "r2")));
  auto connect = next_connect();
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->token, "a2");
  ASSERT_EQ(events_seen().size(), 1u);
  EXPECT_EQ(events_seen()[0].second["accessToken"], "a2");

  // The file cannot be written either: the first failure is named.
  credentials->fail_with(std::nullopt);
  std::filesystem::remove(dir_ / "settings.json");
  // A directory with something in it takes the place of the settings file. The new file cannot be
  // renamed onto it, so writing fails while the credential store works again.
  std::filesystem::create_directories(dir_ / "settings.json" / "x");
  signed_in = run(login(targets(), "demo@sorvel.dev", "demo-password"));
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error_kind(), ErrorKind::not_stored);
  // Searching backwards from position 0 compares only the beginning of the text. What follows is
  // the system's own wording of the failure, which is left open.
  EXPECT_EQ(signed_in.error().rfind("The sign-in could not be stored: " +
                                        (dir_ / "settings.json").string() + ": rename: ",
                                    0),
            0u)
      << signed_in.error();
}

// A sign-in link's account: the profile asked with the link's token, read as the page reads it,
// and every way it can fail named, within the client's time bound.
TEST_F(SessionTest, TheLinkAccountIsAskedWithTheLinksTokenAndEveryFailureNamed) {
  // Short, because the silent service uses up the whole time. It applies to the other rows too,
  // which are answered on this computer.
  http.timeout = std::chrono::milliseconds(200);
  LocalService service(pool.get_executor(), false);
  StallingService silent(StallingService::Mode::silent);
  struct Case {
    std::string name;
    std::optional<Scripted> answer;  // none: the local service's own profile endpoint
    std::string backend;
    Result<LinkAccount> expected;
  };
  const std::string local = http_backend(service);
  const LinkAccount demo{"demo", "demo@sorvel.dev"};
  // The kinds group the failures: refused for a 401 as well as for an address the rule against
  // clear text turns down, invalid for an answer that cannot be used, and unreachable when none
  // came in time. Both the name and the e-mail address are needed, and a line break in the name
  // makes the profile unreadable.
  const Case cases[] = {
      {"under data",
       Scripted{200, "application/json",
                R"({"data":{"username":"ann","email":"ann@x.test","id":1}})"},
       local, LinkAccount{"ann", "ann@x.test"}},
      {"as the whole body",
       Scripted{200, "application/json", R"({"username":"bo","email":"bo@x.test"})"}, local,
       LinkAccount{"bo", "bo@x.test"}},
      {"refused", Scripted{401, "application/json", R"({"message":"Unauthorized"})"}, local,
       Error{"The service answered 401 Unauthorized", ErrorKind::refused}},
      {"not JSON", Scripted{200, "text/html", "<html>"}, local,
       Error{std::string(net::http_error::kNotJson), ErrorKind::invalid}},
      {"no e-mail address", Scripted{200, "application/json", R"({"username":"cy"})"}, local,
       Error{std::string(kProfileUnreadable), ErrorKind::invalid}},
      {"a line break in the name",
       Scripted{200, "application/json", R"({"username":"a\nb","email":"e@x.test"})"}, local,
       Error{std::string(kProfileUnreadable), ErrorKind::invalid}},
      {"silent service", std::nullopt, "ws://127.0.0.1:" + std::to_string(silent.port()),
       Error{std::string(net::http_error::kTimedOut), ErrorKind::unreachable}},
      {"clear text to another host", std::nullopt, "ws://sorvel.invalid",
       Error{std::string(kClearTextRefused), ErrorKind::refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_scripts();
    if (c.answer) service.script("/user/profile", *c.answer);
    // The service keeps its requests over all rows, so each row is measured against the count
    // before it.
    const auto before = service.requests().size();
    // Backend and token are passed in directly and the stored session plays no part, so asking
    // about a link's account does not need or change the current sign-in.
    auto account = run(fetch_link_account(c.backend, "link-t0ken", http));
    ASSERT_EQ(account.ok(), c.expected.ok()) << (account ? "" : account.error());
    if (account) {
      EXPECT_EQ(account.value(), c.expected.value());
    } else {
      EXPECT_EQ(account.error(), c.expected.error());
      EXPECT_EQ(account.error_kind(), c.expected.error_kind());
    }
    // The other rows use other addresses, so this service has no new request to look at for them.
    if (c.backend == local) {
      auto requests = service.requests();
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().method, "GET");
      EXPECT_EQ(requests.back().target, "/user/profile");
      EXPECT_EQ(requests.back().header("Authorization"), "Bearer link-t0ken");
    }
  }

  // The local service's own profile of a signed-in user.
  service.clear_scripts();
  set_backend(local);
  auto tokens = run(login(targets(), "demo@sorvel.dev", "demo-password"));
  ASSERT_TRUE(tokens) << tokens.error();
  auto account = run(fetch_link_account(local, tokens.value().access_token, http));
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(account.value().email, demo.email);
}

// Each request is bounded in time and in the size of the answer: login and refresh fail with
// the client's text and change nothing; logout only logs it.
TEST_F(SessionTest, AServiceThatStallsOrFloodsEndsEachCommandWithTheClientsText) {
  http.timeout = std::chrono::milliseconds(200);
  StallingService silent(StallingService::Mode::silent);
  StallingService stalling(StallingService::Mode::head_then_stall);
  LocalService flooding(pool.get_executor(), false);
  // One byte over the client's default limit, the smallest answer that must be refused. The spaces
  // are never parsed, since the size fails first.
  const std::string flood(net::HttpOptions{}.body_limit + 1, ' ');
  for (auto path : {"/user/auth/login", "/user/auth/refresh", "/user/auth/logout"}) {
    flooding.script(path, Scripted{200, "application/json", flood});
  }

  struct Case {
    std::string name;
    std::string backend;
    std::string_view error;
  };
  // The same silent service serves two rows: with ws the request goes unanswered, with wss the
  // handshake does. The time limit has to cover the connection's set-up, the wait for an answer
  // and the reading of its body.
  const Case cases[] = {
      {"accepts and stays silent", "ws://127.0.0.1:" + std::to_string(silent.port()),
       net::http_error::kTimedOut},
      {"never answers the TLS hello", "wss://127.0.0.1:" + std::to_string(silent.port()),
       net::http_error::kTimedOut},
      {"stalls in the body", "ws://127.0.0.1:" + std::to_string(stalling.port()),
       net::http_error::kTimedOut},
      {"answers more than the bound", http_backend(flooding), net::http_error::kAnswerTooLarge},
  };
  const std::pair<std::string, std::string> unchanged{"old-access", "old-refresh"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_backend(c.backend);
    Output output;
    auto signed_in = run(login(targets(), "demo@sorvel.dev", "demo-password"), &output);
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error(), c.error);
    EXPECT_EQ(count(output.out, "login response"), 0);

    auto refreshed = run(refresh_session(targets()));
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), c.error);

    // The revocation is built by hand, because sign_out() would clear the tokens that the check
    // below expects to find unchanged. Its answer is bounded as well: although any status is
    // accepted, one that is too large or too late is logged.
    run(revoke(targets(), Revocation{rest_url(c.backend, "/user/auth/logout"), "old-access"}),
        &output);
    EXPECT_EQ(output.err, "[IPC] logout: failed to revoke session on the backend: " +
                              std::string(c.error) + "\n");

    EXPECT_EQ(stored_tokens(), unchanged);
    EXPECT_TRUE(credentials->entries().empty()) << "nothing was saved";
    EXPECT_FALSE(next_connect());
    EXPECT_TRUE(events_seen().empty());
  }
}

// The credential store may block (a keyring prompt): the commands' writes go to the ordered
// worker, and the thread that runs the commands (and serves the links) goes on meanwhile.
TEST_F(SessionTest, StoringTheTokensNeverBlocksTheThreadThatRunsTheCommand) {
  LocalService service(pool.get_executor(), false);
  set_backend(http_backend(service));
  // With a single thread the test is decisive: if the command blocked it while storing, the second
  // coroutine below could not run at all.
  test::AsyncRuntime runtime(1);  // one thread, as the links' runtime
  OrderedWorker writer;           // ends before the runtime it posts to
  // Takes the fixture's targets but puts in this test's own writer, so the blocked write sits on a
  // worker that ends with this test.
  auto targets_here = [&] {
    SessionTargets t = targets();
    t.writer = &writer;
    return t;
  };

  struct Case {
    const char* name;
    // A function and not a ready coroutine, as a coroutine can be awaited only once and should
    // start after the gate is in place.
    std::function<asio::awaitable<bool>()> command;
  };
  const Case cases[] = {
      {"login",
       [&]() -> asio::awaitable<bool> {
         // Named arguments only: GCC 12 mishandles class temporaries inside co_await.
         SessionTargets t = targets_here();
         std::string email = "demo@sorvel.dev", password = "demo-password";
         auto r = co_await login(std::move(t), std::move(email), std::move(password));
         co_return r.ok();
       }},
      {"refresh_session",
       [&]() -> asio::awaitable<bool> {
         SessionTargets t = targets_here();
         auto r = co_await refresh_session(std::move(t));
         co_return r.ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::promise<std::thread::id> writing;
    std::atomic<bool> first{true};
    credentials->on_change([&] {
      // A command may change several entries, and a promise can be set only once, so only the
      // first change reports its thread and waits. The exchange stays correct even if two changes
      // came at the same time.
      if (!first.exchange(false)) return;
      writing.set_value(std::this_thread::get_id());
      gate.wait();  // the store blocks until the test lets it go
    });

    auto done = asio::co_spawn(runtime.context(), c.command(), asio::use_future);
    auto writer = writing.get_future();
    // The result is kept and checked further down. A failed ASSERT here would leave the test while
    // the write is still held.
    bool started = writer.wait_for(kBound) == std::future_status::ready;
    // While the write is held, the same thread still runs other work.
    auto other = asio::co_spawn(
        runtime.context(),
        []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
        asio::use_future);
    bool served = other.wait_for(kBound) == std::future_status::ready;
    // Opened before the first ASSERT, so that the command can finish whatever the two waits have
    // shown. Only then is it sensible to wait for its result.
    gate.open();
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    // The callback refers to the gate, the promise and the flag of this round, so it is taken out
    // before they go out of scope.
    credentials->on_change(nullptr);

    ASSERT_TRUE(started);
    ASSERT_TRUE(served) << "the command's thread waited for the credential store";
    // The write must have happened on another thread than the one that ran the second coroutine.
    // Reading the writer's id could block for good if no write had begun, which the check of
    // started rules out.
    EXPECT_NE(writer.get(), other.get());
    EXPECT_TRUE(done.get());
    EXPECT_EQ(credentials->entries()["accessToken"], stored_tokens().first);
    ASSERT_TRUE(next_connect());
  }
}

// The access token's lifetime as the service may tell it: whole seconds from 1 to a year.
TEST(TokenLifetime, ReadsExpiresInWhenItIsAPlausibleNumberOfSeconds) {
  // Fractions are cut off, so 60.9 gives 60, and 0.5 is below the least value of 1. The upper end
  // is 365 times 86400, which is 31536000; one second more is rejected. 1e300 would not fit an
  // integer and must be turned down too. Numbers in quotes are not converted, and a body that is
  // not an object has no lifetime.
  const std::pair<const char*, std::optional<long>> cases[] = {
      {R"({"expires_in": 900})", 900},
      {R"({"expires_in": 60.9})", 60},
      {R"({"expires_in": 1})", 1},
      {R"({"expires_in": 31536000})", 31536000},
      {R"({"expires_in": 31536001})", std::nullopt},
      {R"({"expires_in": 0})", std::nullopt},
      {R"({"expires_in": -5})", std::nullopt},
      {R"({"expires_in": 0.5})", std::nullopt},
      {R"({"expires_in": "900"})", std::nullopt},
      {R"({"expires_in": null})", std::nullopt},
      {R"({"expires_in": 1e300})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([900])", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    auto got = token_lifetime(nlohmann::json::parse(text));
    EXPECT_EQ(got.has_value(), seconds.has_value()) << text;
    // The row is compared only if both sides have a value; a mismatch was already reported by the
    // check above, and reading an empty optional would be undefined.
    if (got && seconds) {
      EXPECT_EQ(got->count(), *seconds) << text;
    }
  }
}

TEST(HttpClientStatus, ShowsTheStandardReasonPhrase) {
  // Codes without a standard phrase get a fixed text in its place, whether they lie in a familiar
  // range, like 299 and 499, or outside any, like 0. The number itself is always shown, so an
  // unusual status can still be told from the log.
  const std::pair<unsigned, const char*> cases[] = {
      {200, "200 OK"},
      {201, "201 Created"},
      {401, "401 Unauthorized"},
      {502, "502 Bad Gateway"},
      {425, "425 Too Early"},
      {599, "599 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (auto [code, text] : cases) {
    net::HttpClient::Response r{code, ""};
    EXPECT_EQ(r.status_text(), text);
  }
}

}  // namespace
}  // namespace sorvel::session
