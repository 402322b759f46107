#include "session/rest.hpp"

#include <gtest/gtest.h>

namespace sorvel::session {
namespace {

struct Case {
  const char* backend;
  const char* base;
  const char* login;
};

TEST(RestUrl, DerivesTheRestAddressFromTheBackendSetting) {
  const Case cases[] = {
      {"wss://localhost:8443/", "https://localhost:8443/",
       "https://localhost:8443/user/auth/login"},
      {"ws://localhost:8080/", "http://localhost:8080/", "http://localhost:8080/user/auth/login"},
      {"ws://localhost:8080", "http://localhost:8080", "http://localhost:8080/user/auth/login"},
      {"wss://api.example.test", "https://api.example.test",
       "https://api.example.test/user/auth/login"},
      // Every trailing slash goes, not just one.
      {"ws://h:1///", "http://h:1///", "http://h:1/user/auth/login"},
      // A path below the host is kept.
      {"wss://h/api/v1/", "https://h/api/v1/", "https://h/api/v1/user/auth/login"},
      // Every occurrence is replaced, "wss://" before "ws://".
      {"wss://a/?next=ws://b", "https://a/?next=http://b",
       "https://a/?next=http://b/user/auth/login"},
      {"ws://a/wss://b", "http://a/https://b", "http://a/https://b/user/auth/login"},
      // Other schemes and plain text pass unchanged.
      {"https://h/", "https://h/", "https://h/user/auth/login"},
      {"localhost:8080", "localhost:8080", "localhost:8080/user/auth/login"},
      {"", "", "/user/auth/login"},
      // Only the lower-case schemes are rewritten.
      {"WSS://h", "WSS://h", "WSS://h/user/auth/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    EXPECT_EQ(rest_base(c.backend), c.base);
    EXPECT_EQ(rest_url(c.backend, kLoginPath), c.login);
  }
}

TEST(RestUrl, EachSessionPathHangsBelowTheBase) {
  EXPECT_EQ(rest_url("ws://localhost:8080/", kRefreshPath),
            "http://localhost:8080/user/auth/refresh");
  EXPECT_EQ(rest_url("wss://localhost:8443", kLogoutPath),
            "https://localhost:8443/user/auth/logout");
}

}  // namespace
}  // namespace sorvel::session
