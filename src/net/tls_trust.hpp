#pragma once
// The trust anchors of every TLS client of the agent: OpenSSL's default paths (SSL_CERT_FILE
// and SSL_CERT_DIR apply, which is how tests hand in their own CA) and, on Windows, the
// system's ROOT certificate store as well. Verification itself (peer and host name) stays with
// the caller.

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace sorvel::net {

void configure_tls_trust(boost::asio::ssl::context& context, boost::system::error_code& ec);

}  // namespace sorvel::net
