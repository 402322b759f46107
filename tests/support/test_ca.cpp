/*
 * Builds a small certificate chain with OpenSSL: a self-signed CA, then server certificates signed
 * by its key, kept as PEM text and also written to files. make_cert does the X.509 work for both
 * kinds, and make_server adds a fresh key, the chain and the files. OpenSSL objects are mostly
 * held in unique_ptr aliases, and check() turns a failed step into an exception. trust_only then
 * points the process environment at the CA file that make_test_certificates wrote.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace sorvel::test {
namespace {

// The free function is a template argument, so the deleter has no state and one template serves
// each OpenSSL type.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Values use OpenSSL's configuration syntax. "hash" and "keyid" are worked out from the
// certificates in ctx, so the subject's public key must be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  // X509_add_ext stores a copy, at the end because of -1, so ext still belongs to this function
  // and is freed below.
  check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

// A certificate for subject_key, signed by issuer_key (self-signed when issuer is null).
Cert make_cert(const char* common_name, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
               bool ca, const char* alt_names) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())), "serial number");
  BN_free(bn);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Sorvel Agent tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer. Its subject name must be complete by now, because
  // the next line copies it as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier, which the CA received from the "hash" extension
    // when it was made.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // alt_names is read only for server certificates, so the CA can pass null.
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : subject_key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text must be copied into the string before bio
  // is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the key unencrypted, so a server can load it without a passphrase.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  check(static_cast<bool>(out), "writing a PEM file");
}

ServerIdentity make_server(const std::filesystem::path& dir, const char* name, const char* alt,
                           X509* ca, EVP_PKEY* ca_key, const std::string& ca_pem) {
  Key key = new_key();
  Cert cert = make_cert(name, key.get(), ca, ca_key, false, alt);
  ServerIdentity id;
  // The server's own certificate must come first, with its issuer after it, as TLS chain files are
  // ordered.
  id.cert_pem = pem_of(cert.get()) + ca_pem;
  id.key_pem = pem_of(key.get());
  id.cert_file = dir / (std::string(name) + ".crt");
  id.key_file = dir / (std::string(name) + ".key");
  write_file(id.cert_file, id.cert_pem);
  write_file(id.key_file, id.key_pem);
  std::filesystem::permissions(
      id.key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return id;
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestCertificates out;
  out.dir = dir;
  // The CA key lives only in this function and is not written out, so no further certificates can
  // be signed by this CA after the return.
  Key ca_key = new_key();
  Cert ca = make_cert("Sorvel Agent test CA", ca_key.get(), nullptr, nullptr, true, nullptr);
  out.ca_pem = pem_of(ca.get());
  out.ca_file = dir / "ca.crt";
  write_file(out.ca_file, out.ca_pem);
  out.localhost = make_server(dir, "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", ca.get(),
                              ca_key.get(), out.ca_pem);
  // Signed by the same CA as localhost, so a client that trusts the CA and connects to localhost
  // can reject it only for its name.
  out.other_host = make_server(dir, "other-host.invalid", "DNS:other-host.invalid", ca.get(),
                               ca_key.get(), out.ca_pem);
  return out;
}

void trust_only(const TestCertificates& certificates) {
  // With SSL_CERT_FILE alone, OpenSSL would still search its default certificate directory; an
  // empty one adds no further CAs.
  auto empty_dir = certificates.dir / "no-more-cas";
  std::filesystem::create_directories(empty_dir);
#ifdef _WIN32
  _putenv_s("SSL_CERT_FILE", certificates.ca_file.string().c_str());
  _putenv_s("SSL_CERT_DIR", empty_dir.string().c_str());
#else
  ::setenv("SSL_CERT_FILE", certificates.ca_file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
#endif
}

}  // namespace sorvel::test
