// On Windows the trusted roots live in the system's certificate store, which OpenSSL does not
// read: its ROOT store (the user's and the machine's roots) is copied into the context, next
// to OpenSSL's default paths.

// Asio first: it needs <winsock2.h> before <windows.h>.
#include "net/tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <windows.h>

#include <wincrypt.h>

#include <string_view>
#include <vector>

namespace sorvel::net {

namespace {

// False for a root that Windows restricts to other purposes than server authentication.
bool trusted_for_server_auth(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) {
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);  // no restriction
  }
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    // No list at all means every purpose; an empty list means none.
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

void add_system_roots(SSL_CTX* context) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return;  // the default paths still apply
  X509_STORE* trusted = SSL_CTX_get_cert_store(context);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (!(cert->dwCertEncodingType & X509_ASN_ENCODING) || !trusted_for_server_auth(cert)) {
      continue;
    }
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x509) continue;
    X509_STORE_add_cert(trusted, x509);  // a root already known is no error worth keeping
    X509_free(x509);
  }
  CertCloseStore(store, 0);
  // Leave no stale entries for the handshake's error reporting.
  ERR_clear_error();
}

}  // namespace

void configure_tls_trust(boost::asio::ssl::context& context, boost::system::error_code& ec) {
  context.set_default_verify_paths(ec);
  if (!ec) add_system_roots(context.native_handle());
}

}  // namespace sorvel::net
