#pragma once
// A throw-away certificate authority for tests, so HTTPS and WSS run for real: a CA, a server
// certificate for this machine (DNS:localhost, IP:127.0.0.1, IP:::1) and one for another host
// name, made fresh at test time with OpenSSL.

#include <filesystem>
#include <string>

namespace sorvel::test {

struct ServerIdentity {
  std::filesystem::path cert_file;  // PEM: the certificate followed by the CA's
  std::filesystem::path key_file;   // PEM: unencrypted private key
  std::string cert_pem;
  std::string key_pem;
};

struct TestCertificates {
  std::filesystem::path dir;
  std::filesystem::path ca_file;  // PEM: the CA certificate, for SSL_CERT_FILE
  std::string ca_pem;
  ServerIdentity localhost;   // valid for localhost, 127.0.0.1 and ::1
  ServerIdentity other_host;  // valid only for other-host.invalid
};

// Writes a new CA and two server identities into dir (created if needed). Throws
// std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// Points OpenSSL's default trust store at the test CA alone (SSL_CERT_FILE, and SSL_CERT_DIR at
// an empty folder). Call before any thread that makes TLS connections starts.
void trust_only(const TestCertificates& certificates);

}  // namespace sorvel::test
