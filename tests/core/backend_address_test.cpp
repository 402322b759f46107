// Clear-text service addresses: only for the local service.

#include "core/backend_address.hpp"

#include <gtest/gtest.h>

namespace sorvel {
namespace {

TEST(BackendAddress, ClearTextOnlyForLoopbackHosts) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"ws://localhost:8080", true},
      {"http://localhost:8080/user/auth/login", true},
      {"WS://LocalHost:8080", true},
      {"ws://local%68ost:8080", true},  // decoded, as the resolver gets it
      {"ws://127.0.0.1:8080", true},
      {"http://127.255.10.3/", true},
      {"ws://[::1]:8080/user/obs-agent/relay", true},
      {"ws://user@localhost:8080", true},
      {"ws://sorvel.example:8080", false},
      {"http://api.sorvel.com/user/auth/login", false},
      {"ws://10.0.0.5:8080", false},
      {"ws://128.0.0.1", false},
      {"ws://localhost.evil.example", false},
      {"ws://localhost.", false},   // another spelling: counted as remote
      {"ws://2130706433/", false},  // 127.0.0.1 in decimal: the same
      {"ws://[::ffff:127.0.0.1]", false},
      {"ws://[::2]", false},
      {"ws://localhost@evil.example", false},  // user information, then the real host
      {"ws://evil.example#@localhost", false},
      {"ws://", false},
      {"http:localhost", false},   // no authority: no host to trust
      {"ws://local host", false},  // not a URI
      {"ws://\xff", false},
      {"wss://sorvel.example", true},  // encrypted: any host
      {"https://api.sorvel.com/user/profile", true},
      {"ftp://sorvel.example", true},  // not this check's business; fails when connecting
      {"", true},
  };
  for (const auto& c : cases) {
    auto error = clear_text_address_error(c.url);
    EXPECT_EQ(!error.has_value(), c.allowed) << c.url;
    if (error) {
      EXPECT_EQ(*error, kClearTextRefused);
    }
  }
}

}  // namespace
}  // namespace sorvel
