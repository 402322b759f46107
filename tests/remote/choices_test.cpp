/*
 * Checks how the remote control choices are written as JSON, read back and kept on disk. Reading
 * is strict and returns nothing for text it refuses; loading from a path turns that, or a missing
 * file, into the default choices. The tests build their values in memory, and only the one for
 * loading and saving touches the disk, in a directory of its own.
 */
#include "remote/choices.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace sorvel::remote {
namespace {

// Leaves abilities at its default, so a test of the custom profile must set them afterwards.
RemoteChoices with(Profile p, bool key, bool files, bool captures) {
  return {.profile = p,
          .protect_stream_key = key,
          .protect_files = files,
          .protect_captures = captures};
}

TEST(RemoteChoicesFile, RoundTripsAndRefusesAnythingElse) {
  for (Profile p : {Profile::full, Profile::producer, Profile::view})
    for (int bits = 0; bits < 8; ++bits) {
      // Each bit is one switch, so 0 to 7 covers every combination: 5 turns on the stream key and
      // the captures but not the files.
      const RemoteChoices c = with(p, bits & 1, bits & 2, bits & 4);
      EXPECT_EQ(read_remote_choices(remote_choices_text(c)), c);
    }
  EXPECT_EQ(remote_choices_text(with(Profile::producer, true, false, true)),
            "{\n  \"profile\": \"producer\",\n  \"protectCaptures\": true,\n"
            "  \"protectFiles\": false,\n  \"protectStreamKey\": true\n}");
  // The two older switches are required and must be real booleans; 1 or null will not do. The
  // profile and the captures may be missing, but a wrong value in either refuses the whole text.
  for (const char* bad :
       {"", "[]", "{\"protectFiles\":true}", "{\"protectFiles\":1,\"protectStreamKey\":true}",
        "{\"protectFiles\":true,\"protectStreamKey\":null}", "{\"protectFiles\":true,",
        R"({"protectFiles":true,"protectStreamKey":true,"profile":"Producer"})",
        R"({"protectFiles":true,"protectStreamKey":true,"profile":1})",
        R"({"protectFiles":true,"protectStreamKey":true,"protectCaptures":"yes"})"}) {
    EXPECT_FALSE(read_remote_choices(bad)) << bad;
  }
  // A file from before the profile and the captures: their defaults.
  EXPECT_EQ(read_remote_choices(R"({"x":1,"protectFiles":true,"protectStreamKey":false})"),
            with(Profile::full, false, true, false));
  EXPECT_EQ(profile_title(Profile::view), "View only");
  EXPECT_FALSE(profile_from_name("FULL"));
}

TEST(RemoteChoicesFile, TheCustomProfileKeepsItsAbilities) {
  RemoteChoices custom = with(Profile::custom, false, true, false);
  custom.abilities = ability_bit(Ability::scenes) | ability_bit(Ability::audio);
  // The list of abilities is written only for the custom profile.
  EXPECT_EQ(
      remote_choices_text(custom),
      "{\n  \"abilities\": [\"scenes\", \"audio\"],\n  \"profile\": \"custom\",\n"
      "  \"protectCaptures\": false,\n  \"protectFiles\": true,\n  \"protectStreamKey\": false\n}");
  EXPECT_EQ(read_remote_choices(remote_choices_text(custom)), custom);
  // An empty list must survive the trip, because a custom profile with no list at all is refused
  // below.
  custom.abilities = 0;  // nothing ticked is a choice too
  EXPECT_EQ(read_remote_choices(remote_choices_text(custom)), custom);
  // A newer agent's ability grants nothing here; the rest is read.
  auto read = read_remote_choices(
      R"({"abilities":["scenes","teleport"],"profile":"custom","protectFiles":false,"protectStreamKey":false})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->abilities, ability_bit(Ability::scenes));
  // An unknown name is skipped, but a missing list, a plain string or an entry that is not a
  // string refuses the text.
  for (
      const char* bad :
      {R"({"profile":"custom","protectFiles":false,"protectStreamKey":false})",
       R"({"abilities":"scenes","profile":"custom","protectFiles":false,"protectStreamKey":false})",
       R"({"abilities":[1],"profile":"custom","protectFiles":false,"protectStreamKey":false})"}) {
    EXPECT_FALSE(read_remote_choices(bad)) << bad;
  }
  // Abilities beside another profile are ignored: that profile's set holds.
  read = read_remote_choices(
      R"({"abilities":["advanced"],"profile":"view","protectFiles":false,"protectStreamKey":false})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->abilities, 0u);
  EXPECT_EQ(profile_title(Profile::custom), "Custom");
  // The bit mask has no order of its own, so the names come out in a fixed one, whichever bit was
  // set first.
  EXPECT_EQ(ability_names(ability_bit(Ability::stream_key) | ability_bit(Ability::state)),
            (std::vector<std::string>{"state", "streamKey"}));
}

TEST(RemoteChoicesFile, LoadsSavesAndFallsBackToTheDefaults) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The random number keeps runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() /
             (std::string("sorvel-") + info->name() + "-" + std::to_string(std::random_device()()));
  std::filesystem::remove_all(dir);
  // Neither directory exists yet, so saving has to create both.
  auto path = dir / "sub" / "remote-control.json";
  const RemoteChoices kSome = with(Profile::view, true, true, false);
  EXPECT_EQ(load_remote_choices(path), RemoteChoices{});  // missing
  // Saving returns something that tests false on success.
  ASSERT_FALSE(save_remote_choices(path, kSome));
  EXPECT_EQ(load_remote_choices(path), kSome);
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the next load.
  std::ofstream(path, std::ios::trunc) << "{broken";
  EXPECT_EQ(load_remote_choices(path), RemoteChoices{});
  std::filesystem::remove_all(dir);
}

// One setting is enough: a narrower profile with no protection, or the full profile with a single
// protection.
TEST(RemoteChoices, LimitedWheneverAnythingIsOn) {
  EXPECT_FALSE(RemoteChoices{}.limited());
  EXPECT_TRUE(with(Profile::producer, false, false, false).limited());
  EXPECT_TRUE(with(Profile::full, false, false, true).limited());
}

}  // namespace
}  // namespace sorvel::remote
