// Everywhere but Windows the default paths are the system's trust store.

#include "net/tls_trust.hpp"

namespace sorvel::net {

void configure_tls_trust(boost::asio::ssl::context& context, boost::system::error_code& ec) {
  context.set_default_verify_paths(ec);
}

}  // namespace sorvel::net
