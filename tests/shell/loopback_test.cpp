// The settings page over loopback: who may get in (each refusal on its own), and a browser page's
// bridge over the WebSocket, against the real server on 127.0.0.1.

#include "core/backend_address.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "shell/content_security_policy.hpp"
#include "shell/loopback/browser_facilities.hpp"
#include "shell/loopback/browser_page_host.hpp"
#include "shell/loopback/loopback_page.hpp"
#include "shell/loopback/loopback_rules.hpp"
#include "shell/page/page_http.hpp"
#include "support/async_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator, which stands in for malloc's statistics (its header is not
// installed with the compiler here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace sorvel::shell {
namespace {

using test::AsyncRuntime;
using test::eventually;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- The rules, without a socket ----

TEST(LoopbackRules, HostHeaderMustNameALoopbackHost) {
  // Each row is a complete Host header value. A port must be all digits and at most 65535, so
  // 65535 passes, while 65536, "80a" and nothing after the colon fail. An IPv6 address counts only
  // in brackets, and a trailing space is refused, not trimmed.
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8123", true},
      {"localhost:8123", true},
      {"LOCALHOST:1", true},
      {"[::1]:8123", true},
      {"[::1]", true},
      {"localhost:65535", true},
      {"localhost:65536", false},
      {"localhost:", false},
      {"localhost:80a", false},
      {"evil.example:8123", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io:8123", false},
      {"127.0.0.2:8123", false},  // loopback, but not a name a browser is given
      {"[::2]:8123", false},
      {"::1", false},
      {"", false},
      {"localhost:8123 ", false},
      {"localhost@evil.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.allowed) << c.host;
}

TEST(LoopbackRules, UpgradeOriginMustBeTheSameHostAndPort) {
  const struct {
    const char* origin;
    const char* host;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8123", "127.0.0.1:8123", true},
      {"http://localhost:8123", "localhost:8123", true},
      {"http://[::1]:8123", "[::1]:8123", true},
      {"http://LOCALHOST:8123", "localhost:8123", true},
      {"http://127.0.0.1:8124", "127.0.0.1:8123", false},
      {"http://localhost:8123", "127.0.0.1:8123", false},
      {"https://127.0.0.1:8123", "127.0.0.1:8123", false},
      {"http://evil.example", "127.0.0.1:8123", false},
      {"http://evil.example:8123", "evil.example:8123", false},  // the Host is checked too
      {"null", "127.0.0.1:8123", false},
      {"", "127.0.0.1:8123", false},
      {"http://127.0.0.1:8123/", "127.0.0.1:8123", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_same_origin(c.origin, c.host), c.allowed) << c.origin << " / " << c.host;
}

TEST(LoopbackRules, OnlyLoopbackClientsAreServed) {
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"192.168.1.10", false},
      {"10.0.0.1", false},
      {"::ffff:192.168.1.10", false},
      {"fe80::1", false},
      {"0.0.0.0", false},
      {"", false},
      {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_client(c.address), c.allowed) << c.address;
}

TEST(LoopbackRules, SecretsAndPolicy) {
  const auto a = random_secret(), b = random_secret();
  // 64 lower-case hex digits are 32 bytes, or 256 bits. The same shape is demanded of a secret
  // when a page presents one.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(secrets_equal(a, a));
  EXPECT_FALSE(secrets_equal(a, b));
  // A secret cut by one character must compare as unequal, so the comparison has to cope with
  // inputs of different lengths.
  EXPECT_FALSE(secrets_equal(a, a.substr(1)));

  // Only connect-src is rewritten and the other directives stay as they were. That directive
  // governs WebSockets too, so with 'none' the browser would block the page's own bridge.
  EXPECT_EQ(loopback_content_security_policy("default-src 'self'; connect-src 'none'"),
            "default-src 'self'; connect-src 'self'");
}

TEST(LoopbackRules, KeysAreUsedOnceWithinAMinuteAndSessionsEndUnusedOrCrowdedOut) {
  using namespace std::chrono_literals;
  // With room for two of each, a third key or a third session is enough to force one out.
  PageAccess::Limits limits;
  limits.max_keys = 2;
  limits.max_sessions = 2;
  PageAccess access(limits);
  // The time is handed to every call on PageAccess here, so the test moves through minutes and
  // hours by adding to t0 and never has to wait.
  const auto t0 = PageAccess::Clock::time_point() + 1000h;

  // A key works once, and only within its minute.
  const auto key = access.make_key(t0);
  // A wrong guess must not use up the key that is waiting: the next line still trades it.
  EXPECT_EQ(access.trade_key(random_secret(), t0), std::nullopt);
  // 59 s is still inside the key's minute. The refusal at exactly t0 + 60s below shows that the
  // end of the minute is already outside it.
  const auto session = access.trade_key(key, t0 + 59s);
  ASSERT_TRUE(session);
  EXPECT_TRUE(std::regex_match(*session, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(*session, key);
  EXPECT_EQ(access.trade_key(key, t0 + 59s), std::nullopt);
  EXPECT_EQ(access.trade_key(access.make_key(t0), t0 + 60s), std::nullopt);
  // A third key waiting drops the oldest.
  const auto k1 = access.make_key(t0), k2 = access.make_key(t0), k3 = access.make_key(t0);
  // Making k3 exceeds max_keys of 2, so k1, the oldest, is gone while k2 and k3 can still be
  // traded.
  EXPECT_EQ(access.trade_key(k1, t0), std::nullopt);
  EXPECT_TRUE(access.trade_key(k3, t0));
  EXPECT_TRUE(access.trade_key(k2, t0));  // now two sessions besides the first: it is gone

  // The first session was made at t0 + 59s and the two later ones at t0, so the one dropped here
  // is the first in order of calls, not the one with the smallest time stamp.
  EXPECT_FALSE(access.resume(*session, t0)) << "the least recently used session ends";
  EXPECT_FALSE(access.resume(key, t0)) << "a key is not a session";

  // A session lives while it is used, and ends after eight hours unused.
  PageAccess fresh(PageAccess::Limits{});
  const auto s = *fresh.trade_key(fresh.make_key(t0), t0);
  // Each successful resume restarts the eight hours. Used at 7 h, the session is good at 14 h,
  // only 7 h later; at 22 h it has been unused for exactly 8 h and has ended.
  EXPECT_TRUE(fresh.resume(s, t0 + 7h));
  EXPECT_TRUE(fresh.resume(s, t0 + 14h));
  EXPECT_FALSE(fresh.resume(s, t0 + 22h));
  // A refused resume must not count as use, or asking twice would bring the session back.
  EXPECT_FALSE(fresh.resume(s, t0 + 22h)) << "and stays ended";
  // Resuming keeps a session ahead of newer unused ones.
  PageAccess two(limits);
  const auto older = *two.trade_key(two.make_key(t0), t0);
  const auto newer = *two.trade_key(two.make_key(t0), t0 + 1s);
  // With two places, older is made at t0, newer at 1 s, and older is used again at 2 s. The third
  // session at 3 s therefore pushes out newer, whose last use lies furthest back.
  EXPECT_TRUE(two.resume(older, t0 + 2s));
  (void)*two.trade_key(two.make_key(t0 + 3s), t0 + 3s);
  EXPECT_TRUE(two.resume(older, t0 + 4s));
  EXPECT_FALSE(two.resume(newer, t0 + 4s));
}

TEST(LoopbackRules, AFirstMessageIsAHelloOnlyInItsDocumentedShape) {
  const std::string secret = random_secret();
  std::string upper = secret;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A hello is an object with exactly two members: "kind" equal to "hello", and either "key" or
  // "session" holding 64 lower-case hex digits. Order and spacing are free, but length counts: the
  // spaced row of 103 characters passes, while a correct hello followed by 300 spaces, 389 in all,
  // does not. The last row nests 10,000 arrays, which must be refused without exhausting the
  // stack.
  const struct {
    std::string text;
    std::optional<PageHello::With> with;  // none: not a hello
  } cases[] = {
      {R"({"kind":"hello","key":")" + secret + R"("})", PageHello::With::key},
      {R"({"kind":"hello","session":")" + secret + R"("})", PageHello::With::session},
      {R"( { "session" : ")" + secret + R"(" , "kind" : "hello" } )", PageHello::With::session},
      {R"({"kind":5})", {}},
      {R"({"kind":null,"key":")" + secret + R"("})", {}},
      {R"({"kind":["hello"],"key":")" + secret + R"("})", {}},
      {"null", {}},
      {"[]", {}},
      {"[1,2,3]", {}},
      {R"("hello")", {}},
      {"5", {}},
      {"", {}},
      {"{", {}},
      {R"({"kind":"hello"})", {}},
      {R"({"kind":"hello","key":5})", {}},
      {R"({"kind":"hello","key":null})", {}},
      {R"({"kind":"hello","key":{"a":1}})", {}},
      {R"({"kind":"hello","key":")" + secret.substr(1) + R"("})", {}},
      {R"({"kind":"hello","key":")" + secret + R"(0"})", {}},
      {R"({"kind":"hello","key":")" + upper + R"("})", {}},
      {R"({"kind":"hello","key":")" + std::string(64, 'g') + R"("})", {}},
      {R"({"kind":"hello","key":")" + secret + R"(","session":")" + secret + R"("})", {}},
      {R"({"kind":"hello","key":")" + secret + R"(","x":1})", {}},
      {R"({"kind":"Hello","key":")" + secret + R"("})", {}},
      {R"({"kind":"hello","token":")" + secret + R"("})", {}},
      {R"({"kind":"hello","key":")" + secret + R"("})" + std::string(300, ' '), {}},
      {std::string(10'000, '[') + std::string(10'000, ']'), {}},
  };
  for (const auto& c : cases) {
    const auto read = read_page_hello(c.text);
    // An assertion and not an expectation, because the lines below dereference both optionals. The
    // message is cut to 120 characters since one row is 20,000 long.
    ASSERT_EQ(read.has_value(), c.with.has_value()) << c.text.substr(0, 120);
    if (!read) continue;
    EXPECT_EQ(read->with, *c.with) << c.text;
    EXPECT_EQ(read->secret, secret) << c.text;
  }
}

// ---- The page's HTTP requests, read once for both transports ----

TEST(PageHttp, TheWindowsMethodsHeadersAndBoundedBodiesWithinTheScope) {
  const auto scope = http_scope_for("ws://localhost:8080");
  const std::string url = "http://localhost:8080/user/obs-agent/whitelist/7";
  // Methods are accepted in any letter case and come out in capitals, so "delete" and "Patch" are
  // read as DELETE and PATCH.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "delete", "Patch"}) {
    auto read = read_page_http_request({{"method", method}, {"url", url}}, scope);
    ASSERT_TRUE(read) << method << ": " << read.error();
    std::string upper = method;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(read.value().method, upper);
  }
  auto full = read_page_http_request(
      {{"url", url},
       {"headers", {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}}},
       {"body", R"({"a":1})"}},
      scope);
  ASSERT_TRUE(full) << full.error();
  // No method was given, so GET is assumed, even though the request carries a body.
  EXPECT_EQ(full.value().method, "GET");
  EXPECT_EQ(full.value().headers.size(), 2u);
  EXPECT_EQ(full.value().body, R"({"a":1})");

  const struct {
    const char* what;
    nlohmann::json args;
    std::string error;
  } refused[] = {
      {"outside the scope",
       {{"url", "http://127.0.0.1:8080/"}},
       "url not allowed: http://127.0.0.1:8080/"},
      {"no url", {{"method", "GET"}}, "invalid url"},
      {"another method", {{"method", "TRACE"}, {"url", url}}, "TRACE requests are not allowed"},
      {"CONNECT", {{"method", "connect"}, {"url", url}}, "CONNECT requests are not allowed"},
      {"a method that is no token", {{"method", "GE T"}, {"url", url}}, "invalid method"},
      {"a header with a line break",
       {{"url", url}, {"headers", {{"X-A", "a\r\nX-B: b"}}}},
       "invalid header: X-A"},
      {"a header name with a space",
       {{"url", url}, {"headers", {{"Bad Name", "a"}}}},
       "invalid header: Bad Name"},
      {"headers that are no object", {{"url", url}, {"headers", "x"}}, "invalid headers"},
      {"a body that is no text", {{"url", url}, {"body", 12}}, "invalid body"},
      {"a body over 1 MiB",
       {{"url", url}, {"body", std::string(kMaxPageRequestBody + 1, 'x')}},
       "the request body is too large"},
  };
  for (const auto& c : refused) {
    auto read = read_page_http_request(c.args, scope);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
  }
  // In the scope of a service on another computer, but in clear: the agent's own rule.
  auto clear = read_page_http_request({{"url", "http://sorvel.example:8080/user/profile"}},
                                      http_scope_for("ws://sorvel.example:8080"));
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error(), kClearTextRefused);
}

// The service the browser page's facility talks to: records each request, answers with a header.
struct SeenRequest {
  std::string method, target, body, content_type, authorization;
};

// Only service_url() matters in this link, since it decides which URLs the facility may fetch. The
// other methods are there to satisfy the interface and do nothing or fail.
class ServiceLink : public AgentLink {
 public:
  explicit ServiceLink(std::string url) : url_(std::move(url)) {}
  void invoke(const std::string&, const nlohmann::json&, AnswerCallback done) override {
    done(Answer::failure("no"));
  }
  void open_links(const std::vector<std::string>&) override {}
  void disconnect_all() override {}
  void set_remote_paused(bool) override {}
  std::string service_url() const override { return url_; }

 private:
  std::string url_;
};

TEST(BrowserFacilities, TheBrowserPageSendsEveryMethodOfTheWindowWithItsHeadersAndBody) {
  AsyncRuntime runtime{1};
  // Guards seen: the handler fills it on the runtime's thread while the test's own thread reads
  // it.
  std::mutex mutex;
  std::vector<SeenRequest> seen;
  net::ServerHandlers handlers;
  handlers.http = [&](net::HttpRequest request) -> boost::asio::awaitable<net::HttpResponse> {
    {
      // The inner block releases the lock before the response is built. The request is recorded
      // before it is answered, so once a caller has its answer the entry is already in seen.
      std::lock_guard lock(mutex);
      seen.push_back({request.method, request.target, request.body,
                      request.header("content-type").value_or(""),
                      request.header("authorization").value_or("")});
    }
    // A 204 must not carry a body, so DELETE is answered with an empty one. That also covers the
    // case of an answer with no content.
    auto response = net::HttpResponse::json(request.method == "DELETE" ? 204 : 200,
                                            request.method == "DELETE" ? "" : R"({"ok":true})");
    // The same header is sent twice on purpose. The page's answer holds one value per name, so the
    // two must arrive joined as "one, two" under the lower-case name.
    response.headers.emplace_back("X-Test", "one");
    response.headers.emplace_back("X-Test", "two");
    co_return response;
  };
  auto server = net::Server::start(runtime.executor(), net::ServerOptions::on({"127.0.0.1"}),
                                   std::move(handlers));
  ASSERT_TRUE(server) << server.error_text;
  const std::string base = "http://localhost:" + std::to_string(server->port());
  ServiceLink link("ws://localhost:" + std::to_string(server->port()));
  BrowserFacilities facilities(runtime.executor(), link);

  // Turns the callback interface into a blocking call: the callback fills the promise on another
  // thread and the test waits for it. Taking the future after the request has begun is fine, as a
  // promise keeps a value that was set early.
  auto call = [&](nlohmann::json args) {
    std::promise<Answer> answer;
    facilities.http(args, [&](Answer a) { answer.set_value(std::move(a)); });
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  };
  const struct {
    const char* method;
    const char* body;
    int status;
  } cases[] = {
      {"DELETE", nullptr, 204},
      {"PUT", R"({"name":"Main"})", 200},
      {"PATCH", R"({"enabled":false})", 200},
      {"GET", nullptr, 200},
      {"POST", R"({"username":"bo"})", 200},
  };
  for (const auto& c : cases) {
    // A row without a body sends an explicit null rather than leaving the member out. The facility
    // must take that as no body, and the server must then see an empty string.
    nlohmann::json args = {
        {"method", c.method},
        {"url", base + "/user/profile/streaming/target/3"},
        {"headers", {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}}},
        {"body", c.body ? nlohmann::json(c.body) : nlohmann::json(nullptr)}};
    auto answer = call(args);
    ASSERT_TRUE(answer.ok) << c.method << ": " << answer.value;
    EXPECT_EQ(answer.value["status"], c.status) << c.method;
    EXPECT_EQ(answer.value["headers"]["x-test"], "one, two") << c.method;
    EXPECT_EQ(answer.value["headers"]["content-type"], "application/json") << c.method;
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().target, "/user/profile/streaming/target/3");
    EXPECT_EQ(seen.back().body, c.body ? c.body : "") << c.method;
    EXPECT_EQ(seen.back().authorization, "Bearer t0k");
    // The content type is compared only for rows that sent a body; for DELETE and GET nothing is
    // demanded of it.
    if (c.body) {
      EXPECT_EQ(seen.back().content_type, "application/json") << c.method;
    }
  }
  // Refused before anything is sent, in the window's words.
  const auto before = seen.size();
  auto trace = call({{"method", "TRACE"}, {"url", base + "/"}});
  EXPECT_FALSE(trace.ok);
  EXPECT_EQ(trace.value, "TRACE requests are not allowed");
  auto outside = call(
      {{"method", "GET"}, {"url", "http://127.0.0.1:" + std::to_string(server->port()) + "/"}});
  EXPECT_FALSE(outside.ok);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), before);
  server->stop();
}

// ---- The server ----

class RecordingAgent : public AgentLink {
 public:
  // Echoes the command and its arguments, so a test can read from the answer what reached the
  // agent. The command "fail" is the one way to get an error. Either way the callback runs before
  // invoke returns.
  void invoke(const std::string& cmd, const nlohmann::json& args, AnswerCallback done) override {
    if (cmd == "fail") return done(Answer::failure("it failed"));
    done(Answer::success(JsonValue({{"cmd", cmd}, {"args", args}})));
  }
  void open_links(const std::vector<std::string>&) override {}
  void disconnect_all() override {}
  void set_remote_paused(bool) override {}
};

// A shell with no system behind it: fetching and changing autostart fail, and opening a link
// reports success without opening anything, so running the tests leaves the desktop alone.
class NoFacilities : public ShellFacilities {
 public:
  void http(const nlohmann::json&, AnswerCallback done) override { done(Answer::failure("no")); }
  std::string platform() const override { return "linux"; }
  Result<void> open_link(const std::string&) override { return {}; }
  Result<void> autostart_enable() override { return Error{"no"}; }
  Result<void> autostart_disable() override { return Error{"no"}; }
  bool autostart_is_enabled() override { return false; }
};

struct RawResponse {
  // Stays 0 when the server closed the connection without sending a status line.
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// One HTTP/1.1 request with the given Host and extra header lines; reads to the end.
RawResponse raw_get(std::uint16_t port, const std::string& target, const std::string& host,
                    const std::string& extra = {}) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // Bounded reads and writes: a server that never answers fails the test.
#ifdef _WIN32
  const DWORD bound = 20'000;  // milliseconds
  // Winsock takes this bound as milliseconds in a DWORD behind a char pointer, whereas the other
  // platforms take a timeval of seconds and microseconds.
  const auto* option = reinterpret_cast<const char*>(&bound);
#else
  const timeval bound{20, 0};
  const auto* option = &bound;
#endif
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, option, sizeof bound);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, option, sizeof bound);
  // The request is put together by hand so that a test can send any Host it likes. "Connection:
  // close" makes the server end the connection after its answer, which is how the read below knows
  // it has everything.
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string text;
  boost::system::error_code ec;
  // Reading to the end finishes with an end-of-file error in the normal case, so ec is not
  // examined. What arrived is judged by its text instead.
  boost::asio::read(socket, boost::asio::dynamic_buffer(text), ec);
  RawResponse out;
  const auto split = text.find("\r\n\r\n");
  out.head = text.substr(0, split);
  if (split != std::string::npos) out.body = text.substr(split + 4);
  // In "HTTP/1.1 200 OK" the code starts after nine characters, hence substr(9, 3). The size check
  // keeps std::stoi away from an empty or cut-off answer, for which it would throw.
  if (text.size() > 12) out.status = std::stoi(text.substr(9, 3));
  return out;
}

// The value of a response header (case-insensitive name), or "".
std::string header_of(const RawResponse& r, const std::string& name) {
  std::smatch m;
  // The line break in front ties the name to the start of a header line, so asking for "Type" does
  // not find "Content-Type". The value runs to the next carriage return or to the end of the head,
  // and the first match wins when a header is repeated.
  if (std::regex_search(r.head, m, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase)))
    return m[1];
  return {};
}

// Runs the real page on a thread of its own, with the test's client on a separate runtime, so a
// test that blocks waiting for a frame does not hold up the server. SetUp starts it with default
// options; a test that needs others calls stop() and then start() with them.
class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  void start(LoopbackOptions options) {
    // The work guard keeps run() from returning while the page has nothing to do.
    work_.emplace(ioc_.get_executor());
    auto started =
        LoopbackPage::start(ioc_, agent_, facilities_, page_assets(),
                            loopback_content_security_policy(kContentSecurityPolicy), options);
    // On failure this leaves start() before page_ is set and the thread begins, so the stop() in
    // TearDown finds nothing to end.
    ASSERT_TRUE(started.page) << started.error;
    page_ = started.page;
    thread_ = std::thread([this] { ioc_.run(); });
    host_ = "127.0.0.1:" + std::to_string(page_->port());
  }
  void stop() {
    // Makes a second stop(), or one after a failed start, do nothing. Without it the join below
    // would throw on a thread that is not running.
    if (!page_) return;
    page_->stop();
    page_.reset();
    // Only once the page is stopped is the guard dropped, so run() can finish what is pending and
    // return. The join waits for that, and restart() is needed because a context that has run out
    // of work would otherwise return at once from the next run().
    work_.reset();
    thread_.join();
    ioc_.restart();
  }

  // The key of a fresh "Open settings" URL, which carries it in its fragment.
  std::string fresh_key() {
    // A browser does not send the fragment with its requests, so the key is not part of the
    // request for the page's files. The page has to present it itself, as hello() does.
    const auto url = page_->open_url();
    const std::string prefix = "http://" + host_ + "/#key=";
    EXPECT_EQ(url.substr(0, prefix.size()), prefix) << url;
    return url.substr(prefix.size());
  }

  // The headers are passed on as given, so a test can send a foreign Origin or leave it out
  // altogether. connect_page() is the variant that sends the right one.
  net::WsConnectResult connect(const net::Headers& headers) {
    net::WsConnectOptions options;
    options.headers = headers;
    options.timeout = std::chrono::seconds(20);
    return client_.run(net::ws_connect("ws://" + host_ + kBridgePath, options));
  }
  net::WsConnectResult connect_page() { return connect({{"Origin", "http://" + host_}}); }
  std::string read_text(net::WsConnection& ws) {
    auto frame = client_.run(ws.read(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    // Anything but text becomes a readable string that equals no expected message, so the
    // comparison fails and shows the kind of frame that came.
    return frame.is_text() ? frame.data : "(no text: " + std::to_string(int(frame.kind)) + ")";
  }
  void write(net::WsConnection& ws, std::string text) {
    EXPECT_FALSE(client_.run(ws.write_text(std::move(text))));
  }
  // A page's socket that has presented `what` ("key" or "session") and been let in; its
  // session.
  std::string hello(net::WsConnection& ws, const std::string& what, const std::string& secret) {
    // The name of the second member is the value of what, so one helper serves both the first
    // visit with a key and a return with a session.
    write(ws, JsonValue({{"kind", "hello"}, {what, secret}}).dump());
    auto answer = JsonValue::parse(read_text(ws), nullptr, false);
    EXPECT_TRUE(answer.contains("hello")) << answer;
    // Told to say it is there three times within the idle bound (60 s).
    EXPECT_EQ(answer.value("hello", JsonValue::object()).value("keepAliveMs", 0), 20'000) << answer;
    return answer.value("hello", JsonValue::object()).value("session", "");
  }

  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  RecordingAgent agent_;
  NoFacilities facilities_;
  std::shared_ptr<LoopbackPage> page_;
  // Must be joined by stop() before the fixture is destroyed: destroying a std::thread that is
  // still joinable ends the whole program.
  std::thread thread_;
  std::string host_;
  AsyncRuntime client_{1};
};

TEST_F(LoopbackServer, TheFilesNeedNoSecretAndCarryNone) {
  (void)fresh_key();
  // Unknown routes get the index page too, and a query is neither needed nor looked at. The files
  // are open to any loopback client because they hold nothing secret; the key is asked for on the
  // bridge.
  for (const char* path : {"/", "/index.html", "/some/route", "/open?key=1"}) {
    auto page = raw_get(page_->port(), path, host_);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_THAT(page.body, HasSubstr("<html")) << path;
    EXPECT_EQ(header_of(page, "Content-Security-Policy"),
              loopback_content_security_policy(kContentSecurityPolicy));
    EXPECT_THAT(header_of(page, "Content-Type"), HasSubstr("text/html"));
    EXPECT_EQ(header_of(page, "Cache-Control"), "no-store");
    // Nothing a browser would hand to another server on 127.0.0.1.
    EXPECT_EQ(header_of(page, "Set-Cookie"), "") << path;
  }
  // Other loopback names serve it too (an SSH tunnel forwards any port).
  EXPECT_EQ(raw_get(page_->port(), "/", "localhost:" + std::to_string(page_->port() + 1)).status,
            200);
}

TEST_F(LoopbackServer, ForeignHostsAreRefused) {
  const struct {
    const char* what;
    std::string host;
  } cases[] = {
      {"a foreign Host", "evil.example:" + std::to_string(page_->port())},
      {"a rebound name", "127.0.0.1.nip.io:" + std::to_string(page_->port())},
      {"no port, foreign", "evil.example"},
  };
  for (const auto& c : cases) {
    auto r = raw_get(page_->port(), "/", c.host);
    EXPECT_EQ(r.status, 403) << c.what;
    EXPECT_THAT(r.body, Not(HasSubstr("<html"))) << c.what;
  }
}

TEST_F(LoopbackServer, TheUpgradeNeedsItsOwnOrigin) {
  // Browsers let a page of any site open a WebSocket to any address, but they send that page's
  // Origin along. The server has to do the refusing, and it also refuses a client that sends no
  // Origin.
  const struct {
    const char* what;
    net::Headers headers;
  } cases[] = {
      {"a foreign Origin", {{"Origin", "http://evil.example"}}},
      {"another port's Origin",
       {{"Origin", "http://127.0.0.1:" + std::to_string(page_->port() + 1)}}},
      {"no Origin", {}},
  };
  for (const auto& c : cases) {
    auto result = connect(c.headers);
    EXPECT_FALSE(result) << c.what;
    // The refusal is a plain HTTP answer in place of the upgrade, so a socket never comes into
    // being.
    EXPECT_EQ(result.http_status(), 403) << c.what;
  }
}

TEST_F(LoopbackServer, TheBridgeOpensForTheKeyOnceAndThenForItsSession) {
  const auto key = fresh_key();
  std::string session;
  {
    auto page = connect_page();
    ASSERT_TRUE(page) << page.error_text;
    session = hello(*page.connection, "key", key);
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{64}"))) << session;
    EXPECT_NE(session, key);
    write(*page.connection, R"({"id":1,"kind":"invoke","cmd":"get_settings"})");
    // The command was sent without "args", and the agent still receives an empty object.
    EXPECT_EQ(read_text(*page.connection), R"({"id":1,"ok":{"cmd":"get_settings","args":{}}})");
  }
  // The same tab again (a reload, a reconnect): its session.
  auto again = connect_page();
  ASSERT_TRUE(again);
  // Resuming returns the same session and not a new one, so the page can go on using the one it
  // holds.
  EXPECT_EQ(hello(*again.connection, "session", session), session);

  // The answer tells the page which secret is no longer good. Only a well-formed hello with a
  // session earns "session"; whatever is not a hello at all, even one whose session is a number,
  // is answered with "key".
  const struct {
    const char* what;
    std::string first;
    std::string answer;
  } refused[] = {
      {"a used key", JsonValue({{"kind", "hello"}, {"key", key}}).dump(), R"({"refused":"key"})"},
      {"a wrong key", JsonValue({{"kind", "hello"}, {"key", random_secret()}}).dump(),
       R"({"refused":"key"})"},
      {"an unknown session (the agent restarted)",
       JsonValue({{"kind", "hello"}, {"session", random_secret()}}).dump(),
       R"({"refused":"session"})"},
      {"the key as a session", JsonValue({{"kind", "hello"}, {"session", key}}).dump(),
       R"({"refused":"session"})"},
      {"a command before the hello", R"({"id":1,"kind":"invoke","cmd":"get_settings"})",
       R"({"refused":"key"})"},
      {"not json", "not json", R"({"refused":"key"})"},
      {"a kind that is a number", R"({"kind":5})", R"({"refused":"key"})"},
      {"null", "null", R"({"refused":"key"})"},
      {"an array", R"([{"kind":"hello"}])", R"({"refused":"key"})"},
      {"a session that is a number", R"({"kind":"hello","session":5})", R"({"refused":"key"})"},
      {"a key beside something else",
       JsonValue({{"kind", "hello"}, {"key", key}, {"id", 1}}).dump(), R"({"refused":"key"})"},
  };
  for (const auto& c : refused) {
    auto socket = connect_page();
    ASSERT_TRUE(socket) << c.what;
    write(*socket.connection, c.first);
    EXPECT_EQ(read_text(*socket.connection), c.answer) << c.what;
    // And nothing more: the socket ends.
    auto next = client_.run(
        socket.connection->read(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    // One refused message ends the socket, so another attempt needs a new connection.
    EXPECT_FALSE(next.is_text()) << c.what << ": " << next.data;
  }
  // A binary first message is no hello either.
  auto binary = connect_page();
  ASSERT_TRUE(binary);
  // The text is a correct hello with an unused key, so the frame type alone is the reason for the
  // refusal.
  EXPECT_FALSE(client_.run(binary.connection->write_binary(
      JsonValue({{"kind", "hello"}, {"key", fresh_key()}}).dump())));
  EXPECT_EQ(read_text(*binary.connection), R"({"refused":"key"})");
}

TEST_F(LoopbackServer, APageInGetsAnswersAndEvents) {
  auto result = connect_page();
  ASSERT_TRUE(result) << result.error_text;
  auto& ws = *result.connection;
  (void)hello(ws, "key", fresh_key());

  // A state seen before the page listens is replayed to it; news is not.
  page_->post_event("status-update",
                    JsonValue({{"obsConnected", false}, {"relayConnected", true}}));
  // This 403 must never reach the page, as it was posted before the page listened. The reads below
  // would expose it: right after the answer to message 4 comes the later event with code 1008.
  page_->post_event("relay-error", JsonValue({{"code", 403}}));

  write(ws, R"({"id":1,"kind":"invoke","cmd":"get_settings","args":{"a":1}})");
  EXPECT_EQ(read_text(ws), R"({"id":1,"ok":{"cmd":"get_settings","args":{"a":1}}})");
  // An id is returned as it was sent, whether a number or a string, so the page can match answers
  // to its own calls.
  write(ws, R"({"id":"two","kind":"invoke","cmd":"fail"})");
  EXPECT_EQ(read_text(ws), R"({"id":"two","error":"it failed"})");
  write(ws, R"({"id":3,"kind":"shell","op":"listen","args":{"event":"status-update"}})");
  // The replay goes out as the listen is taken, ahead of its answer, as in the window (the
  // page's handler is in place before it asks).
  EXPECT_EQ(read_text(ws),
            R"({"event":"status-update","payload":{"obsConnected":false,"relayConnected":true}})");
  EXPECT_EQ(read_text(ws), R"({"id":3,"ok":null})");
  write(ws, R"({"id":4,"kind":"shell","op":"listen","args":{"event":"relay-error"}})");
  EXPECT_EQ(read_text(ws), R"({"id":4,"ok":null})");

  page_->post_event("relay-error", JsonValue({{"code", 1008}, {"reason", "auth_failed"}}));
  EXPECT_EQ(read_text(ws),
            R"({"event":"relay-error","payload":{"code":1008,"reason":"auth_failed"}})");

  // Window operations answer null and do nothing; shell operations outside the table are refused.
  write(ws, R"({"id":5,"kind":"shell","op":"start_dragging"})");
  EXPECT_EQ(read_text(ws), R"({"id":5,"ok":null})");
  write(ws, R"({"id":6,"kind":"shell","op":"run_program"})");
  EXPECT_EQ(read_text(ws), R"({"id":6,"error":"not allowed: run_program"})");
  // A keepalive gets no answer. The single read below proves it, because the next frame is already
  // the reply to the broken message, with a null id as none could be read from it. Once a page is
  // in, a broken message brings an error and not a refusal.
  write(ws, R"({"kind":"keepalive"})");
  write(ws, R"(not json)");
  EXPECT_EQ(read_text(ws), R"({"id":null,"error":"invalid message"})");
}

// A TCP connection to the page's port that sends nothing.
struct IdleConnection {
  IdleConnection(boost::asio::io_context& ioc, std::uint16_t port) : socket(ioc) {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // Waits (at most 20 s) for the server to end the connection; true when it did.
  bool ended_by_server() {
#ifdef _WIN32
    const DWORD bound = 20'000;
    const auto* option = reinterpret_cast<const char*>(&bound);
#else
    const timeval bound{20, 0};
    const auto* option = &bound;
#endif
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, option, sizeof bound);
    char byte;
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);
    // A reset counts as an end as much as an orderly close. If a byte arrives instead, ec is clear
    // and the result is false, so whoever has sent a request must read its answer completely
    // before asking this.
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
  boost::asio::ip::tcp::socket socket;
};

TEST_F(LoopbackServer, ConnectionsAreCappedAndUnprovenOnesEndWithinTheirBound) {
  stop();
  LoopbackOptions options;
  // One page that is in and three silent connections make up the four; the next one is the excess.
  options.max_connections = 4;
  options.unproven_timeout = std::chrono::milliseconds(300);
  start(options);
  // A page that is in stays, past the short bound.
  auto in = connect_page();
  ASSERT_TRUE(in);
  (void)hello(*in.connection, "key", fresh_key());

  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<IdleConnection>(ioc, page_->port()));
  // One more than the cap is closed as soon as it is taken.
  IdleConnection excess(ioc, page_->port());
  EXPECT_TRUE(excess.ended_by_server());
  // The silent ones end after their bound (a silent upgrade likewise: below); their places free.
  for (auto& c : idle) EXPECT_TRUE(c->ended_by_server());
  // This connection completes the upgrade but sends no hello, so it is still unproven and falls
  // under the same 300 ms.
  auto silent = connect_page();
  ASSERT_TRUE(silent);
  auto frame = client_.run(
      silent.connection->read(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_FALSE(frame.is_text());
  // The end comes as a plain end of file, without a "refused" text, since no message was there to
  // refuse.
  EXPECT_EQ(frame.error, boost::asio::error::eof) << frame.error.message();

  // The silent connections had to run out their 300 ms first, so this page is well past the bound
  // and its session still answers.
  write(*in.connection, R"({"id":1,"kind":"invoke","cmd":"get_settings"})");
  EXPECT_EQ(read_text(*in.connection), R"({"id":1,"ok":{"cmd":"get_settings","args":{}}})");
  EXPECT_EQ(raw_get(page_->port(), "/", host_).status, 200);
}

// A connection that sends a request and reads its answer, kept alive: its status, or 0 when
// the server ended the connection instead.
int keep_alive_get(boost::asio::ip::tcp::socket& socket, const std::string& host) {
  // HTTP/1.1 keeps a connection open unless told otherwise, so leaving out the Connection header
  // is the request to keep it.
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  if (ec) return 0;
  std::string text;
  // The head, then the body by its length.
  auto head_end =
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(text), "\r\n\r\n", ec);
  if (ec) return 0;
  std::smatch m;
  const std::string head = text.substr(0, head_end);
  std::size_t length = 0;
  if (std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)", std::regex::icase)))
    length = std::stoul(m[1]);
  // read_until may have taken in part of the body along with the head, so only the rest is
  // fetched. With a head of 200 bytes, a length of 1000 and 512 bytes already read, 688 remain.
  // Reading exactly that leaves the socket clean for the next request.
  if (text.size() < head_end + length)
    boost::asio::read(socket, boost::asio::dynamic_buffer(text),
                      boost::asio::transfer_exactly(head_end + length - text.size()), ec);
  return ec ? 0 : std::stoi(text.substr(9, 3));
}

TEST_F(LoopbackServer, ARefusedRequestEndsItsConnectionAndNoConnectionOutlivesItsBound) {
  stop();
  LoopbackOptions options;
  options.unproven_timeout = std::chrono::milliseconds(600);
  start(options);
  boost::asio::io_context ioc;
  // Refused: the answer, then the end, though the client asked to keep it.
  for (const std::string& host :
       std::vector<std::string>{"evil.example", "s1.localhost:" + std::to_string(page_->port())}) {
    IdleConnection refused(ioc, page_->port());
    // "s1.localhost" is refused along with the outside name: the accepted names are exact, and a
    // subdomain of localhost is not one of them.
    EXPECT_EQ(keep_alive_get(refused.socket, host), 403) << host;
    EXPECT_TRUE(refused.ended_by_server()) << host;
  }
  // Served: kept alive, but never past the bound counted from its start, however often it asks.
  IdleConnection busy(ioc, page_->port());
  const auto started = std::chrono::steady_clock::now();
  int answered = 0;
  // Ends when the server closes the connection, which keep_alive_get reports as 0. With a pause of
  // 50 ms between requests, about a dozen fit into the 600 ms.
  while (keep_alive_get(busy.socket, host_) == 200) {
    ++answered;
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(answered, 1);
  // The clock here starts after the connection was made, so slightly less than the full 600 ms may
  // be measured. The 50 ms of slack allow for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(550));
}

TEST_F(LoopbackServer, PagesWithTheirKeyGetInWhileOthersHoldEveryPlace) {
  stop();
  LoopbackOptions options;
  options.max_connections = 8;
  options.reserved_connections = 3;
  start(options);
  boost::asio::io_context ioc;
  // Another program takes every place it can, and more.
  std::vector<std::unique_ptr<IdleConnection>> held;
  // Twenty attempts against a cap of 8 make sure that every place open to silent connections is
  // taken.
  for (int i = 0; i < 20; ++i) held.push_back(std::make_unique<IdleConnection>(ioc, page_->port()));
  // Pages come in all the same, one after the other: each new connection ends the one silent
  // longest, never a page that is in.
  std::vector<net::WsConnectResult> pages;
  for (int i = 0; i < 3; ++i) {
    // Each page is let in before the next one connects. Until its hello is accepted, a page is as
    // unproven as the silent connections around it.
    pages.push_back(connect_page());
    ASSERT_TRUE(pages.back()) << i << ": " << pages.back().error_text;
    (void)hello(*pages.back().connection, "key", fresh_key());
  }
  // More of the other program's, then the pages are still there and answer.
  for (int i = 0; i < 20; ++i) held.push_back(std::make_unique<IdleConnection>(ioc, page_->port()));
  for (auto& page : pages) {
    write(*page.connection, R"({"id":1,"kind":"invoke","cmd":"get_settings"})");
    EXPECT_EQ(read_text(*page.connection), R"({"id":1,"ok":{"cmd":"get_settings","args":{}}})");
  }
  // And the files are served to a newcomer.
  EXPECT_EQ(raw_get(page_->port(), "/", host_).status, 200);
  // The other program's oldest were ended to make room.
  EXPECT_TRUE(held.front()->ended_by_server());
}

// The bytes the process's heap holds now, where the allocator tells.
std::optional<std::size_t> heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  // mallinfo2 exists from glibc 2.33 on. The older mallinfo counts in int, which cannot hold sizes
  // of 2 GiB and more.
  return mallinfo2().uordblks;
#else
  return std::nullopt;
#endif
}

TEST_F(LoopbackServer, OddFirstMessagesLeaveNothingBehind) {
  const std::string odd[] = {
      R"({"kind":5})",       "null", "[]", R"([{"kind":"hello"}])", R"({"kind":"hello","key":7})",
      R"({"kind":{"a":[]}})"};
  // Opens n sockets one after the other and sends each one odd message, going round the six in
  // turn. Every one must be refused in the same words.
  auto knock = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto socket = connect_page();
      ASSERT_TRUE(socket) << i << ": " << socket.error_text;
      write(*socket.connection, odd[i % std::size(odd)]);
      ASSERT_EQ(read_text(*socket.connection), R"({"refused":"key"})") << odd[i % std::size(odd)];
    }
  };
  knock(300);  // the allocator's and the server's first growth
  const auto before = heap_in_use();
  knock(3000);
  // The skip comes after the 3,000 sockets, so their refusals are checked even where the heap
  // cannot be measured.
  if (!before) GTEST_SKIP() << "this allocator does not say how much it holds";
  // The server's side of each socket ends on its own thread a moment after the answer.
  std::size_t after = 0;
  const bool settled = eventually([&] {
    after = *heap_in_use();
    // 256 KiB over 3,000 sockets is about 87 bytes each, so even a small object left behind by
    // every socket would go over the limit.
    return after < *before + 256 * 1024;
  });
  // Converted to signed first, because the heap may also have shrunk and an unsigned difference
  // would wrap to a huge number.
  const auto grown = static_cast<long long>(after) - static_cast<long long>(*before);
  std::printf("heap after 3,000 odd first messages: %+lld bytes (%.1f per socket)\n", grown,
              static_cast<double>(grown) / 3000);
  EXPECT_TRUE(settled) << grown << " bytes more than before";
}

TEST(PagePort, APortFileHoldsOneDecimalPortAndALineBreak) {
  const auto dir = test::make_temp_dir("sorvel-page-port");
  const auto file = dir / kPagePortFile;
  // The form is exact: digits without a leading zero, from 1 to 65535, then one line feed and
  // nothing more. A missing line feed, as a half-written file would have, is refused just like a
  // carriage return or a second line.
  const struct {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"49731\n", 49731}, {"1\n", 1},   {"65535\n", 65535}, {"65536\n", {}},      {"0\n", {}},
      {"08080\n", {}},    {"8080", {}}, {"8080\r\n", {}},   {"80a\n", {}},        {" 8080\n", {}},
      {"-1\n", {}},       {"", {}},     {"\n", {}},         {"8080\n8081\n", {}}, {"1234567\n", {}},
  };
  for (const auto& c : cases) {
    // Binary mode keeps Windows from turning the line feed into "\r\n", which the table itself
    // calls invalid. The stream is a temporary, so the file is closed and complete before it is
    // read back.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(read_page_port(file), c.port) << c.text;
  }
  // A file that does not exist is the normal first start and gives no port, not an error.
  EXPECT_EQ(read_page_port(dir / "none"), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(PagePort, ARestartServesOnThePortOfLastTimeWhenItIsFree) {
  const auto dir = test::make_temp_dir("sorvel-page-port");
  // The "data" directory has not been created here, so the host has to make it before it can store
  // its port.
  const auto file = dir / "data" / kPagePortFile;
  auto serve = [&] {
    auto host = BrowserPageHost::start({}, {}, file);
    EXPECT_TRUE(host) << host.error();
    return std::move(host).value();
  };
  std::uint16_t first = 0;
  {
    auto host = serve();
    // The block ends this host before the next one starts; otherwise its port would still be
    // taken.
    first = host->page().port();
    EXPECT_EQ(read_page_port(file), first);
  }
  {
    auto again = serve();
    EXPECT_EQ(again->page().port(), first) << "the tab of before finds its agent";
  }
  // Taken meanwhile by another program: another port, kept for next time.
  boost::asio::io_context ioc;
  // Opening, binding and listening all happen in this constructor, so the old port is taken before
  // the third host tries it.
  boost::asio::ip::tcp::acceptor other(ioc, {boost::asio::ip::make_address("127.0.0.1"), first});
  auto moved = serve();
  EXPECT_NE(moved->page().port(), first);
  // The file now names the new port, replacing the old one, so a later start will try the new one
  // first.
  EXPECT_EQ(read_page_port(file), moved->page().port());
  moved.reset();
  other.close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sorvel::shell
