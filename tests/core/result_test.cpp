// The small shared pieces: results with a kind, the agent's own failed answer, case folding.

#include "core/result.hpp"
#include "core/ascii.hpp"
#include "core/obs_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvel {
namespace {

Result<int> halve(int n) {
  if (n % 2 != 0) return Error{"odd: " + std::to_string(n), ErrorKind::invalid};
  return n / 2;
}

Result<void> store(bool works) {
  if (!works) return Error{"the keyring is locked", ErrorKind::not_stored};
  return {};
}

TEST(Result, CarriesAValueOrAnErrorWithItsKind) {
  auto half = halve(8);
  ASSERT_TRUE(half);
  EXPECT_EQ(half.value(), 4);

  auto odd = halve(7);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "odd: 7");
  EXPECT_EQ(odd.error_kind(), ErrorKind::invalid);
  // Handed on whole, the kind goes with the text.
  Result<std::string> passed = std::move(odd).failure();
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error(), "odd: 7");
  EXPECT_EQ(passed.error_kind(), ErrorKind::invalid);

  // A plain text is a failure of no particular kind.
  Result<int> plain = Error{"it failed"};
  EXPECT_EQ(plain.error_kind(), ErrorKind::failed);
}

TEST(Result, VoidIsDoneOrAFailure) {
  Result<void> done = store(true);
  EXPECT_TRUE(done.ok());
  EXPECT_TRUE(static_cast<bool>(done));
  Result<void> nothing = {};
  EXPECT_TRUE(nothing);

  Result<void> failed = store(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the keyring is locked");
  EXPECT_EQ(failed.error_kind(), ErrorKind::not_stored);
  // Even with no text, a failure is a failure.
  Result<void> silent = Error{};
  EXPECT_FALSE(silent);
}

TEST(ObsMessages, TheAgentsOwnFailedAnswerIsWrittenAsObsWritesOne) {
  const struct {
    RequestStatus status;
    std::string comment;
    std::string expected;
  } cases[] = {
      {RequestStatus::not_ready, "The agent is overloaded",
       R"({"code":207,"comment":"The agent is overloaded","result":false})"},
      {RequestStatus::processing_failed, "", R"({"code":702,"comment":"","result":false})"},
      {RequestStatus::refused, "Remote control is paused \"now\"",
       R"({"code":703,"comment":"Remote control is paused \"now\"","result":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_failure(c.status, c.comment).dump(), c.expected);
  }
}

TEST(Ascii, LowerFoldsOnlyAsciiLetters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"LocalHost:8080", "localhost:8080"},
      {"HTTP://[::1]", "http://[::1]"},
      {"", ""},
      {"already lower", "already lower"},
      {"\xC3\x84pfel \xC4\xB0", "\xC3\x84pfel \xC4\xB0"},  // UTF-8 bytes stay as they are
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sorvel
