// The settings page over loopback: who may get in (each refusal on its own), and a browser page's
// bridge over the WebSocket, against the real server on 127.0.0.1.

#include "net/websocket.hpp"
#include "shell/content_security_policy.hpp"
#include "shell/loopback_page.hpp"
#include "shell/loopback_rules.hpp"
#include "support/async_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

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

TEST(LoopbackRules, CookiesAndSecrets) {
  EXPECT_EQ(cookie_value("a=1; sorvel_session=abc; b=2", "sorvel_session"), "abc");
  EXPECT_EQ(cookie_value("sorvel_session=abc", "sorvel_session"), "abc");
  EXPECT_EQ(cookie_value("xsorvel_session=abc", "sorvel_session"), std::nullopt);
  EXPECT_EQ(cookie_value("", "sorvel_session"), std::nullopt);

  const auto a = random_secret(), b = random_secret();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(secrets_equal(a, a));
  EXPECT_FALSE(secrets_equal(a, b));
  EXPECT_FALSE(secrets_equal(a, a.substr(1)));

  EXPECT_EQ(loopback_content_security_policy("default-src 'self'; connect-src 'none'"),
            "default-src 'self'; connect-src 'self'");
}

// ---- The server ----

class RecordingAgent : public AgentLink {
 public:
  void invoke(const std::string& cmd, const nlohmann::json& args, AnswerCallback done) override {
    if (cmd == "fail") return done(Answer::failure("it failed"));
    done(Answer::success(JsonValue({{"cmd", cmd}, {"args", args}})));
  }
  void open_links(const std::vector<std::string>&) override {}
  void disconnect_all() override {}
  void set_remote_paused(bool) override {}
};

class NoFacilities : public ShellFacilities {
 public:
  void http(const nlohmann::json&, AnswerCallback done) override { done(Answer::failure("no")); }
  std::string platform() const override { return "linux"; }
  std::string open_link(const std::string&) override { return {}; }
  std::string autostart_enable() override { return "no"; }
  std::string autostart_disable() override { return "no"; }
  bool autostart_is_enabled() override { return false; }
};

struct RawResponse {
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
  const auto* option = reinterpret_cast<const char*>(&bound);
#else
  const timeval bound{20, 0};
  const auto* option = &bound;
#endif
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, option, sizeof bound);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, option, sizeof bound);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string text;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(text), ec);
  RawResponse out;
  const auto split = text.find("\r\n\r\n");
  out.head = text.substr(0, split);
  if (split != std::string::npos) out.body = text.substr(split + 4);
  if (text.size() > 12) out.status = std::stoi(text.substr(9, 3));
  return out;
}

// The value of a response header (case-insensitive name), or "".
std::string header_of(const RawResponse& r, const std::string& name) {
  std::smatch m;
  if (std::regex_search(r.head, m, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase)))
    return m[1];
  return {};
}

class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LoopbackPage::start(ioc_, agent_, facilities_, page_assets(),
                                       loopback_content_security_policy(kContentSecurityPolicy));
    ASSERT_TRUE(started.page) << started.error;
    page_ = started.page;
    thread_ = std::thread([this] { ioc_.run(); });
    host_ = "127.0.0.1:" + std::to_string(page_->port());
  }
  void TearDown() override {
    page_->stop();
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  std::string key_target() {
    const auto url = page_->open_url();
    const std::string prefix = "http://" + host_;
    EXPECT_EQ(url.substr(0, prefix.size()), prefix);
    return url.substr(prefix.size());
  }
  // Trades a fresh key for the session cookie: "Cookie: sorvel_session=…\r\n".
  std::string cookie_line() {
    auto r = raw_get(page_->port(), key_target(), host_);
    EXPECT_EQ(r.status, 303);
    auto set = header_of(r, "Set-Cookie");
    return "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  }

  net::WsConnectResult connect(const net::Headers& headers) {
    net::WsConnectOptions options;
    options.headers = headers;
    options.timeout = std::chrono::seconds(20);
    return client_.run(net::ws_connect("ws://" + host_ + kBridgePath, options));
  }
  std::string read_text(net::WsConnection& ws) {
    auto frame = client_.run(ws.read(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    return frame.is_text() ? frame.data : "(no text: " + std::to_string(int(frame.kind)) + ")";
  }
  void write(net::WsConnection& ws, std::string text) {
    EXPECT_FALSE(client_.run(ws.write_text(std::move(text))));
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  RecordingAgent agent_;
  NoFacilities facilities_;
  std::shared_ptr<LoopbackPage> page_;
  std::thread thread_;
  std::string host_;
  AsyncRuntime client_{1};
};

TEST_F(LoopbackServer, AKeyIsTradedOnceForAnHttpOnlyStrictCookieAndAGoodPage) {
  const auto target = key_target();
  // std::regex, not MatchesRegex: GoogleTest's own regular expressions on Windows have no [].
  EXPECT_TRUE(std::regex_match(target, std::regex("/open\\?key=[0-9a-f]{64}"))) << target;
  auto traded = raw_get(page_->port(), target, host_);
  EXPECT_EQ(traded.status, 303);
  EXPECT_EQ(header_of(traded, "Location"), "/");
  const auto set_cookie = header_of(traded, "Set-Cookie");
  EXPECT_TRUE(std::regex_match(set_cookie, std::regex("sorvel_session=[0-9a-f]{64}; .*")))
      << set_cookie;
  EXPECT_THAT(set_cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(set_cookie, HasSubstr("SameSite=Strict"));
  EXPECT_THAT(set_cookie, Not(HasSubstr(target.substr(10))));

  const std::string cookie = "Cookie: " + set_cookie.substr(0, set_cookie.find(';')) + "\r\n";
  for (const char* path : {"/", "/index.html", "/some/route"}) {
    auto page = raw_get(page_->port(), path, host_, cookie);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_THAT(page.body, HasSubstr("<html")) << path;
    EXPECT_EQ(header_of(page, "Content-Security-Policy"),
              loopback_content_security_policy(kContentSecurityPolicy));
    EXPECT_THAT(header_of(page, "Content-Type"), HasSubstr("text/html"));
  }
  // Other loopback names serve it too (an SSH tunnel forwards any port).
  auto via_localhost =
      raw_get(page_->port(), "/", "localhost:" + std::to_string(page_->port() + 1), cookie);
  EXPECT_EQ(via_localhost.status, 200);
}

TEST_F(LoopbackServer, EachWayInWithoutTheRightsIsRefused) {
  const auto cookie = cookie_line();
  const auto used = key_target();
  EXPECT_EQ(raw_get(page_->port(), used, host_).status, 303);
  const struct {
    const char* what;
    std::string target, host, extra;
  } cases[] = {
      {"no cookie", "/", host_, ""},
      {"no cookie for an asset", "/index.html", host_, ""},
      {"a cookie that is not a session", "/", host_,
       "Cookie: sorvel_session=" + random_secret() + "\r\n"},
      {"a wrong key", "/open?key=" + random_secret(), host_, ""},
      {"a reused key", used, host_, ""},
      {"no key", "/open", host_, ""},
      {"a foreign Host", "/", "evil.example:" + std::to_string(page_->port()), cookie},
      {"a rebound name", "/", "127.0.0.1.nip.io:" + std::to_string(page_->port()), cookie},
      {"a foreign Host with a key", key_target(), "evil.example", ""},
  };
  for (const auto& c : cases) {
    auto r = raw_get(page_->port(), c.target, c.host, c.extra);
    EXPECT_EQ(r.status, 403) << c.what;
    EXPECT_THAT(r.body, Not(HasSubstr("<html"))) << c.what;
    EXPECT_EQ(header_of(r, "Set-Cookie"), "") << c.what;
  }
}

TEST_F(LoopbackServer, TheUpgradeNeedsTheCookieAndItsOwnOrigin) {
  const auto line = cookie_line();
  const std::string cookie = line.substr(8, line.size() - 10);  // "sorvel_session=…"
  const std::string origin = "http://" + host_;
  const struct {
    const char* what;
    net::Headers headers;
  } cases[] = {
      {"no cookie", {{"Origin", origin}}},
      {"a foreign Origin", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}},
      {"another port's Origin",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(page_->port() + 1)}}},
      {"no Origin", {{"Cookie", cookie}}},
  };
  for (const auto& c : cases) {
    auto result = connect(c.headers);
    EXPECT_FALSE(result) << c.what;
    EXPECT_EQ(result.http_status, 403) << c.what;
  }
}

TEST_F(LoopbackServer, APageWithTheCookieGetsAnswersAndEvents) {
  const auto line = cookie_line();
  const std::string cookie = line.substr(8, line.size() - 10);
  auto result = connect({{"Cookie", cookie}, {"Origin", "http://" + host_}});
  ASSERT_TRUE(result) << result.error_text;
  auto& ws = *result.connection;

  // A state seen before the page listens is replayed to it; news is not.
  page_->post_event("status-update",
                    JsonValue({{"obsConnected", false}, {"relayConnected", true}}));
  page_->post_event("relay-error", JsonValue({{"code", 403}}));

  write(ws, R"({"id":1,"kind":"invoke","cmd":"get_settings","args":{"a":1}})");
  EXPECT_EQ(read_text(ws), R"({"id":1,"ok":{"cmd":"get_settings","args":{"a":1}}})");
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
  write(ws, R"({"kind":"keepalive"})");
  write(ws, R"(not json)");
  EXPECT_EQ(read_text(ws), R"({"id":null,"error":"invalid message"})");
}

}  // namespace
}  // namespace sorvel::shell
