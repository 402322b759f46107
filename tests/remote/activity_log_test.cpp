#include "remote/activity_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvel::remote {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = ActivityLog::Clock;

TEST(ActivityLog, KeepsTheLastEntriesNewestFirstAndCountsEverything) {
  ActivityLog log;
  const Clock::time_point t0{std::chrono::seconds(1'700'000'000)};
  for (int i = 0; i < 204; ++i) {
    const Outcome outcome = static_cast<Outcome>(i % kOutcomeCount);
    // append, not "R" + …: GCC 12 at -O3 warns wrongly on a literal put before a temporary.
    log.record(t0 + std::chrono::seconds(i), std::string("R").append(std::to_string(i)), outcome,
               600 + i, "edit");
  }
  EXPECT_EQ(log.size(), ActivityLog::kCapacity);
  EXPECT_EQ(log.total(), 204u);
  for (std::size_t i = 0; i < kOutcomeCount; ++i)
    EXPECT_EQ(log.count(static_cast<Outcome>(i)), 34u);

  json j = log.to_json(t0 + 203s);
  ASSERT_EQ(j["entries"].size(), 200u);
  EXPECT_EQ(j["entries"][0],
            (json{{"outcome", "switching"}, {"requestType", "R203"}, {"time", 1'700'000'203'000}}));
  EXPECT_EQ(j["entries"][199]["requestType"], "R4");
  // A failure keeps OBS's code, a refusal the ability; no other entry has either.
  EXPECT_EQ(j["entries"][4], (json{{"code", 799},
                                   {"outcome", "failed"},
                                   {"requestType", "R199"},
                                   {"time", 1'700'000'199'000}}));
  EXPECT_EQ(j["entries"][3], (json{{"ability", "edit"},
                                   {"outcome", "blocked"},
                                   {"requestType", "R200"},
                                   {"time", 1'700'000'200'000}}));
  EXPECT_EQ(j["counts"], (json{{"answered", 34},
                               {"blocked", 34},
                               {"failed", 34},
                               {"obs-down", 34},
                               {"paused", 34},
                               {"switching", 34}}));
  EXPECT_EQ(j["total"], 204);
  // The recent figure counts every request of the last 300 seconds, listed or not.
  EXPECT_EQ(j["lastFiveMinutes"], 204);
  EXPECT_EQ(log.recent(t0 + 300s), 204u - 1);
  EXPECT_EQ(log.recent(t0 + 502s), 1u);
  EXPECT_EQ(log.recent(t0 + 503s), 0u);
  EXPECT_EQ(log.recent(t0 - 1s), 0u);
}

TEST(ActivityLog, ManyRequestsInOneSecondAndSlotsReusedAfterTheWindow) {
  ActivityLog log;
  const Clock::time_point t0{std::chrono::seconds(1'000)};
  for (int i = 0; i < 1000; ++i) log.record(t0 + 100ms, "GetVersion", Outcome::answered);
  EXPECT_EQ(log.recent(t0 + 299s), 1000u);
  log.record(t0 + 300s, "GetVersion", Outcome::answered);  // the same slot, a later second
  EXPECT_EQ(log.recent(t0 + 300s), 1u);
  EXPECT_EQ(log.total(), 1001u);
}

}  // namespace
}  // namespace sorvel::remote
