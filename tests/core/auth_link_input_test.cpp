// Sign-in links come from any web page: texts that Boost.URL 1.81 cannot take (it asserts, or
// reads uninitialised memory) must be refused before they reach it, and real links still work.

#include "core/auth_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvel {
namespace {

TEST(AuthLinkInput, TextsThatAreNotLinksAreRefusedSafely) {
  const std::vector<std::string> refused = {
      "sorvel:\xff",
      "sorvel://auth?#",
      "sorvel://auth?#token=a",
      "httvp:[",
      "a:\\",
      "sorvel:[",
      "sorvel://auth?token=\xc3\xa9",
      "sorvel://auth ?token=a",
      "sorvel:auth?token=a",
      "sorvel://auth?token=a\r\n",
      "",
      "sorvel://",
      "sorvel://auth?",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_auth_link(text)) << text;
}

TEST(AuthLinkInput, RealLinksAreStillRead) {
  struct Case {
    std::string text;
    AuthLink expected;
  };
  const std::vector<Case> cases = {
      {"sorvel://auth?token=a%20b+c#frag", {"a b c", std::nullopt}},
      {"SORVEL://auth?token=t&refresh_token=%C3%A9", {"t", "\xc3\xa9"}},
      {"sorvel://auth/?state=x&token=t&token=u", {"t", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto link = parse_auth_link(c.text);
    ASSERT_TRUE(link) << c.text;
    EXPECT_EQ(*link, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace sorvel
