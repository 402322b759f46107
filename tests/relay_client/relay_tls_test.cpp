// "wss" for real: a relay behind TLS with a certificate from a test CA. The chain and the host
// name are both checked, so a certificate for another host is refused.

#include "relay_client/relay_harness.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace sorvel::relay::testing {
namespace {

class RelayTlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one set of certificates. The process id in the
  // folder name keeps test processes running side by side from writing over or deleting each
  // other's files.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("relay-tls-" + std::to_string(::getpid()));
    certificates_ = new test::TestCertificates(test::make_test_certificates(dir_));
    test::trust_only(*certificates_);  // before any runtime thread starts
  }
  static void TearDownTestSuite() {
    delete certificates_;
    std::filesystem::remove_all(dir_);
  }

  // Only the paths are handed over, so the files have to stay in place while a relay may still
  // read them. The folder goes at the end of the suite, after the last test.
  static net::ServerOptions tls(const test::ServerIdentity& identity) {
    net::ServerOptions options;
    options.tls_cert_file = identity.cert_file.string();
    options.tls_key_file = identity.key_file.string();
    return options;
  }

  static inline std::filesystem::path dir_;
  static inline test::TestCertificates* certificates_ = nullptr;
};

TEST_F(RelayTlsTest, AValidCertificateConnects) {
  Runtime runtime;
  ScriptedRelay relay(runtime, tls(certificates_->localhost));
  AgentSide agent(runtime);
  agent.connect(relay.backend("wss", "localhost"));
  auto session = relay.next_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(
      agent.recorder.wait_for(event("relay-status", nlohmann::json{{"connected", true}})).size(),
      1u);
}

TEST_F(RelayTlsTest, ACertificateForAnotherHostIsRefused) {
  Runtime runtime;
  // The agent still dials localhost, so the host name is what fails to match the certificate here.
  ScriptedRelay relay(runtime, tls(certificates_->other_host));
  AgentSide agent(runtime);
  agent.connect(relay.backend("wss", "localhost"));
  auto failures = agent.recorder.wait_for(line_starting("err", "[Relay] connect failed: "), 2);
  ASSERT_EQ(failures.size(), 2u);  // refused, and tried again after the back-off
  EXPECT_NE(failures[0].name.find("certificate"), std::string::npos) << failures[0].name;
  // A session would show that the handshake went through, so none may turn up within 200 ms.
  EXPECT_FALSE(relay.next_session(200ms));
  // The agent never got as far as connected, so it must not report a relay status at all, not even
  // a false one.
  EXPECT_EQ(agent.recorder.count([](const Recorder::Entry& e) { return e.name == "relay-status"; }),
            0u);
}

TEST_F(RelayTlsTest, PlainWebSocketToATlsRelayFails) {
  Runtime runtime;
  ScriptedRelay relay(runtime, tls(certificates_->localhost));
  AgentSide agent(runtime);
  agent.connect(relay.backend("ws", "localhost"));
  EXPECT_EQ(agent.recorder.wait_for(line_starting("err", "[Relay] connect failed: ")).size(), 1u);
  EXPECT_FALSE(relay.next_session(200ms));
}

}  // namespace
}  // namespace sorvel::relay::testing
