// The page's HTTP client against real local servers (plain and TLS with a test CA): scope
// refusals happen before anything is sent, any status is an answer, TLS is verified.

#include "shell/gtk/http_facility.hpp"
#include "core/backend_address.hpp"
#include "support/test_ca.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvel::shell {
namespace {

// One request as it arrived. A header the client did not send is kept as an empty string, so an
// absent header and an empty one look the same here.
struct Seen {
  std::string method, path, body, content_type, authorization;
};

// A loopback HTTP(S) server on the default main context.
class LocalServer {
 public:
  // With a certificate the server speaks HTTPS only, without one plain HTTP. Port 0 lets the
  // system pick a free port, which is then read back from the server's own URI, so tests never
  // depend on a fixed port.
  explicit LocalServer(GTlsCertificate* certificate = nullptr) {
    server_ = certificate ? soup_server_new("tls-certificate", certificate, nullptr)
                          : soup_server_new(nullptr, nullptr);
    // A null path makes the handler serve every path. The server keeps the raw `this`, so the
    // object must stay at one address for as long as the server can call back.
    soup_server_add_handler(server_, nullptr, &LocalServer::handle, this, nullptr);
    GError* error = nullptr;
    EXPECT_TRUE(soup_server_listen_local(
        server_, 0, certificate ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0), &error))
        << (error ? error->message : "");
    GSList* uris = soup_server_get_uris(server_);
    port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    // The caller owns both the list and the URIs in it, so both are freed once the port is read.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  // Disconnecting first closes the listeners and connections, so no later main loop turn enters
  // the handler with a dead object.
  ~LocalServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  unsigned port() const { return port_; }
  // Requests in order of arrival. The handler fills it while the test thread runs the main loop,
  // so it needs no lock.
  std::vector<Seen> seen;

 private:
  // Records the request before choosing a reply, so redirects and 404s count in `seen` as well.
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<LocalServer*>(data);
    auto* request_headers = soup_server_message_get_request_headers(msg);
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    auto header = [&](const char* name) {
      const char* v = soup_message_headers_get_one(request_headers, name);
      return std::string(v ? v : "");
    };
    // A request without a body may have null data with length 0, and std::string must not be built
    // from a null pointer.
    self->seen.push_back({soup_server_message_get_method(msg), path,
                          std::string(body->data ? body->data : "", body->length),
                          header("Content-Type"), header("Authorization")});
    auto* response_headers = soup_server_message_get_response_headers(msg);
    std::string p = path;
    if (p == "/redirect") {
      soup_server_message_set_redirect(msg, 302, "https://evil.example/steal");
      return;
    }
    if (p == "/missing") {
      soup_server_message_set_status(msg, 404, nullptr);
      // 16 is the exact byte count of {"message":"no"}, and must change with the text.
      soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY,
                                       R"({"message":"no"})", 16);
      return;
    }
    soup_server_message_set_status(msg, 200, nullptr);
    // The same name is appended twice on purpose: the client has to join the values into "one,
    // two" instead of keeping just one.
    soup_message_headers_append(response_headers, "X-Test", "one");
    soup_message_headers_append(response_headers, "X-Test", "two");
    const char* reply = R"({"data":{"username":"ana"}})";
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, reply,
                                     std::strlen(reply));
  }

  SoupServer* server_;
  unsigned port_ = 0;
};

// Sends one request and runs the main loop until its answer (bounded generously).
Answer send(HttpFacility& http, const nlohmann::json& args) {
  std::optional<Answer> answer;
  // The callback writes to a local by reference. Client and server share the default main context,
  // so turning the loop below drives both ends; an answer given during this call skips the loop.
  http.send(args, [&](Answer a) { answer = std::move(a); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answer && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  // A timeout becomes a failed answer with its own text, so a test that prints the value shows
  // what happened.
  if (!answer) return Answer::failure("test: no answer within 20 s");
  return *answer;
}

// A scope of exactly one origin. Scheme, host name and port all count, which the refusal cases
// below vary one at a time.
std::vector<HttpOrigin> scope_for(const char* scheme, unsigned port) {
  return {{scheme, "localhost", port}};
}

TEST(HttpFacility, AnswersEveryStatusWithStatusHeadersAndBody) {
  LocalServer server;
  HttpFacility http(scope_for("http", server.port()));
  const auto base = "http://localhost:" + std::to_string(server.port());

  auto ok = send(http, {{"method", "GET"},
                        {"url", base + "/user/profile"},
                        {"headers", {{"Authorization", "Bearer t0k"}}},
                        {"body", nullptr}});
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(ok.value["status"], 200);
  EXPECT_EQ(ok.value["statusText"], "OK");
  EXPECT_EQ(ok.value["body"], R"({"data":{"username":"ana"}})");
  EXPECT_EQ(ok.value["headers"]["content-type"], "application/json");
  EXPECT_EQ(ok.value["headers"]["x-test"], "one, two");
  ASSERT_EQ(server.seen.size(), 1u);
  EXPECT_EQ(server.seen[0].authorization, "Bearer t0k");

  // No headers or body keys here: both may be left out. The 404 still gives ok == true, since ok
  // means that the server answered, not that it approved.
  auto missing = send(http, {{"method", "DELETE"}, {"url", base + "/missing"}});
  ASSERT_TRUE(missing.ok) << missing.value;
  EXPECT_EQ(missing.value["status"], 404);
  EXPECT_EQ(missing.value["body"], R"({"message":"no"})");
}

TEST(HttpFacility, SendsTheBodyWithThePagesContentType) {
  LocalServer server;
  HttpFacility http(scope_for("http", server.port()));
  // The method is given in lower case and has to arrive as "POST".
  auto answer = send(http, {{"method", "post"},
                            {"url", "http://localhost:" + std::to_string(server.port()) +
                                        "/user/obs-agent/whitelist"},
                            {"headers", {{"Content-Type", "application/json"}}},
                            {"body", R"({"username":"bo"})"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  ASSERT_EQ(server.seen.size(), 1u);
  EXPECT_EQ(server.seen[0].method, "POST");
  EXPECT_EQ(server.seen[0].body, R"({"username":"bo"})");
  EXPECT_EQ(server.seen[0].content_type, "application/json");
}

TEST(HttpFacility, RefusesBeforeSendingAnythingOutsideTheScope) {
  LocalServer server;
  HttpFacility http(scope_for("http", server.port()));
  const auto port = std::to_string(server.port());
  struct Case {
    nlohmann::json args;
    std::string error_start;
  };
  const Case cases[] = {
      {{{"url", "http://127.0.0.1:" + port + "/"}}, "url not allowed"},
      {{{"url", "https://localhost:" + port + "/"}}, "url not allowed"},
      {{{"url", "http://localhost:" + std::to_string(server.port() + 1) + "/"}}, "url not allowed"},
      {{{"url", "http://user@localhost:" + port + "/"}}, "url not allowed"},
      {{{"url", 7}}, "invalid url"},
      {{{"method", "GE T"}, {"url", "http://localhost:" + port + "/"}}, "invalid method"},
      {{{"url", "http://localhost:" + port + "/"}, {"headers", {{"X-A", "a\r\nX-B: b"}}}},
       "invalid header"},
      {{{"url", "http://localhost:" + port + "/"}, {"headers", {{"Bad Name", "a"}}}},
       "invalid header"},
      {{{"url", "http://localhost:" + port + "/"}, {"body", 12}}, "invalid body"},
  };
  for (const auto& c : cases) {
    auto answer = send(http, c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    // rfind with position 0 matches only at the start, so this is a prefix test and the rest of
    // the message may vary.
    EXPECT_EQ(answer.value.get<std::string>().rfind(c.error_start, 0), 0u) << answer.value;
  }
  // `seen` collects over the whole loop, so one check at the end covers every case aimed at this
  // server.
  EXPECT_TRUE(server.seen.empty());
}

TEST(HttpFacility, RefusesClearTextToAnotherComputerInTheAgentsWords) {
  // A service configured as ws://sorvel.example:8080 puts its http:// origin in the scope; the
  // page's Bearer token must still not cross the network in clear.
  HttpFacility http(http_scope_for("ws://sorvel.example:8080"));
  auto answer = send(http, {{"method", "GET"},
                            {"url", "http://sorvel.example:8080/user/profile"},
                            {"headers", {{"Authorization", "Bearer t0k"}}}});
  EXPECT_FALSE(answer.ok);
  // The exact text matters: a failed name lookup would also give ok == false, but not this
  // message.
  EXPECT_EQ(answer.value, std::string(kClearTextRefused));
}

TEST(HttpFacility, DoesNotFollowARedirectOutOfTheScope) {
  LocalServer server;
  HttpFacility http(scope_for("http", server.port()));
  auto answer =
      send(http, {{"url", "http://localhost:" + std::to_string(server.port()) + "/redirect"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // The redirect itself is the answer: the page gets the 302 and its location, and decides what to
  // do next.
  EXPECT_EQ(answer.value["status"], 302);
  EXPECT_EQ(answer.value["headers"]["location"], "https://evil.example/steal");
  EXPECT_EQ(server.seen.size(), 1u);
}

TEST(HttpFacility, AFailedConnectionIsAnError) {
  // A port that was just free: nothing listens there.
  unsigned port;
  {
    // The server is destroyed at the end of this block, which closes the port before the client
    // tries it.
    LocalServer gone;
    port = gone.port();
  }
  HttpFacility http(scope_for("http", port));
  auto answer = send(http, {{"url", "http://localhost:" + std::to_string(port) + "/"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_FALSE(answer.value.get<std::string>().empty());
}

// The certificates are made once for the whole suite. The process id in the folder name keeps
// parallel runs apart.
class HttpFacilityTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ =
        std::filesystem::temp_directory_path() / ("sorvel-shell-tls-" + std::to_string(::getpid()));
    certs_ = new test::TestCertificates(test::make_test_certificates(dir_));
  }
  static void TearDownTestSuite() {
    delete certs_;
    std::filesystem::remove_all(dir_);
  }
  // The caller owns the returned reference and drops it at the end of the test.
  static GTlsCertificate* identity(const test::ServerIdentity& id) {
    GError* error = nullptr;
    auto* cert =
        g_tls_certificate_new_from_files(id.cert_file.c_str(), id.key_file.c_str(), &error);
    EXPECT_TRUE(cert) << (error ? error->message : "");
    return cert;
  }
  // A database with the test CA as its trust anchor. It applies only to a client that is given it;
  // the system's trust store is not touched.
  static GTlsDatabase* test_ca() {
    GError* error = nullptr;
    auto* db = g_tls_file_database_new(certs_->ca_file.c_str(), &error);
    EXPECT_TRUE(db) << (error ? error->message : "");
    return db;
  }
  static inline std::filesystem::path dir_;
  static inline test::TestCertificates* certs_ = nullptr;
};

TEST_F(HttpFacilityTls, TalksToAServerWhoseCertificateChainsToTheTrustedCa) {
  GTlsCertificate* cert = identity(certs_->localhost);
  LocalServer server(cert);
  GTlsDatabase* db = test_ca();
  HttpFacility http(scope_for("https", server.port()), db);
  auto answer = send(http, {{"url", "https://localhost:" + std::to_string(server.port()) + "/"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["status"], 200);
  g_object_unref(db);
  g_object_unref(cert);
}

TEST_F(HttpFacilityTls, RefusesACertificateForAnotherHost) {
  // Same client setup as in the passing test; only the server's certificate differs, so the
  // refusal comes from the certificate.
  GTlsCertificate* cert = identity(certs_->other_host);
  LocalServer server(cert);
  GTlsDatabase* db = test_ca();
  HttpFacility http(scope_for("https", server.port()), db);
  auto answer = send(http, {{"url", "https://localhost:" + std::to_string(server.port()) + "/"}});
  EXPECT_FALSE(answer.ok) << answer.value;
  // Verification fails during the handshake, before any HTTP request is written, so the handler
  // never runs.
  EXPECT_TRUE(server.seen.empty());
  g_object_unref(db);
  g_object_unref(cert);
}

TEST_F(HttpFacilityTls, RefusesACertificateFromAnUntrustedCa) {
  // The very certificate that the first TLS test accepts. Here the client gets no test database,
  // so trust in the CA is all that differs.
  GTlsCertificate* cert = identity(certs_->localhost);
  LocalServer server(cert);
  HttpFacility http(scope_for("https", server.port()));  // the system's CAs only
  auto answer = send(http, {{"url", "https://localhost:" + std::to_string(server.port()) + "/"}});
  EXPECT_FALSE(answer.ok) << answer.value;
  EXPECT_TRUE(server.seen.empty());
  g_object_unref(cert);
}

}  // namespace
}  // namespace sorvel::shell
