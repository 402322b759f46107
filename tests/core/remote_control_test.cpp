/*
 * Checks the rules that decide which remote requests are blocked, the choices file, the activity
 * log, and the remote control that ties them together between two links. In the remote control
 * tests a request enters through the relay side's junction and is either refused at once or passed
 * to a fake OBS link under a ticket. Answers enter through the OBS side's junction with that
 * ticket and reach a fake relay link under the original correlation id. Finished requests are
 * recorded in the activity log, whose time comes from a clock that the test controls.
 */
#include "core/remote_control.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = ActivityLog::Clock;

constexpr RemoteChoices kOff{};
constexpr RemoteChoices kKey{true, false};
constexpr RemoteChoices kFiles{false, true};
constexpr RemoteChoices kBoth{true, true};

TEST(RemoteGuard, BlocksOnlyTheNamedRequestsWhileTheirProtectionIsOn) {
  struct Case {
    const char* type;
    json data;  // null: the request came without data
    RemoteChoices on;
    Protection expected;
  };
  // The path sits two objects and an array deep, after a number, so the search has to go through
  // both kinds of container and pass over values that are not text.
  const json path_deep = {{"inputSettings", {{"a", {{"b", json::array({1, "C:\\x.png"})}}}}}};
  const Case cases[] = {
      // The stream key.
      {"GetStreamServiceSettings", nullptr, kKey, Protection::stream_key},
      {"SetStreamServiceSettings",
       {{"streamServiceType", "rtmp_custom"}},
       kKey,
       Protection::stream_key},
      {"GetStreamServiceSettings", nullptr, kFiles, Protection::none},
      {"GetStreamServiceSettings", nullptr, kOff, Protection::none},
      // Files: always blocked.
      {"SetRecordDirectory", {{"recordDirectory", "rel"}}, kFiles, Protection::files},
      {"SetProfileParameter", nullptr, kFiles, Protection::files},
      {"CallVendorRequest", nullptr, kBoth, Protection::files},
      {"SetRecordDirectory", nullptr, kKey, Protection::none},
      // Files: a screenshot that names a file, whatever the name.
      {"SaveSourceScreenshot",
       {{"sourceName", "s"}, {"imageFilePath", "shot.png"}},
       kFiles,
       Protection::files},
      {"SaveSourceScreenshot", {{"sourceName", "s"}}, kFiles, Protection::none},
      {"GetSourceScreenshot", {{"imageFilePath", "/tmp/x.png"}}, kBoth, Protection::none},
      // Files: inputs whose settings name a local file, at any depth.
      {"CreateInput",
       {{"inputSettings", {{"local_file", "/home/u/a.mp4"}}}},
       kFiles,
       Protection::files},
      {"SetInputSettings",
       {{"inputSettings", {{"url", "FILE:///etc/passwd"}}}},
       kFiles,
       Protection::files},
      {"SetInputSettings",
       {{"inputSettings", {{"file", "\\\\server\\share\\a"}}}},
       kFiles,
       Protection::files},
      {"SetInputSettings", path_deep, kFiles, Protection::files},
      {"CreateInput",
       {{"inputSettings", {{"url", "https://example.com/a"}}}},
       kFiles,
       Protection::none},
      {"CreateInput", {{"inputSettings", {{"/not-a-value", "text"}}}}, kFiles, Protection::none},
      // Only inputSettings is read: a name is not a setting.
      {"CreateInput",
       {{"inputName", "/slash"}, {"inputSettings", json::object()}},
       kFiles,
       Protection::none},
      {"CreateInput", {{"inputSettings", {{"local_file", "/a"}}}}, kKey, Protection::none},
      // Everything else passes; a name differing in case is another request type.
      {"StartStream", nullptr, kBoth, Protection::none},
      {"getstreamservicesettings", nullptr, kBoth, Protection::none},
      {"SetInputSettings", {{"inputSettings", "not an object"}}, kFiles, Protection::none},
  };
  for (const auto& c : cases) {
    // A request without data is a null pointer to the guard, which is not the same as a JSON null
    // value.
    const json* data = c.data.is_null() ? nullptr : &c.data;
    EXPECT_EQ(blocking_protection(c.type, data, c.on), c.expected) << c.type << " " << c.data;
  }
}

TEST(RemoteGuard, AbsolutePathsAndFileUrls) {
  // A drive needs a letter, a colon and a slash of either kind, so "C:", "C:rel" and "1:\x" do not
  // count. The file: scheme matches in any case but needs its colon, which rules out "files:x" and
  // "fil". A leading space is not skipped.
  const std::pair<const char*, bool> cases[] = {
      {"/", true},
      {"/etc/passwd", true},
      {"//server/share", true},
      {"C:\\Users", true},
      {"z:/obs", true},
      {"\\\\host\\share", true},
      {"file:x", true},
      {"File:///C:/a", true},
      {"", false},
      {"C:", false},
      {"C:rel", false},
      {"1:\\x", false},
      {"\\single", false},
      {"relative/a", false},
      {"files:x", false},
      {"https://a/b", false},
      {" /lead", false},
      {"fil", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(names_local_file(text), expected) << text;
}

TEST(RemoteChoicesFile, RoundTripsAndRefusesAnythingElse) {
  for (RemoteChoices c : {kOff, kKey, kFiles, kBoth}) {
    EXPECT_EQ(read_remote_choices(remote_choices_text(c)), c);
  }
  EXPECT_EQ(remote_choices_text(kKey),
            "{\n  \"protectFiles\": false,\n  \"protectStreamKey\": true\n}");
  for (const char* bad :
       {"", "[]", "{\"protectFiles\":true}", "{\"protectFiles\":1,\"protectStreamKey\":true}",
        "{\"protectFiles\":true,\"protectStreamKey\":null}", "{\"protectFiles\":true,"}) {
    EXPECT_FALSE(read_remote_choices(bad)) << bad;
  }
  // The unknown key "x" is ignored and does not make the text invalid.
  EXPECT_EQ(read_remote_choices("{\"x\":1,\"protectFiles\":true,\"protectStreamKey\":false}"),
            kFiles);

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             (std::string("sorvel-") + info->name() + "-" + std::to_string(std::random_device()()));
  std::filesystem::remove_all(dir);
  auto path = dir / "sub" / "remote-control.json";
  EXPECT_EQ(load_remote_choices(path), kOff);  // missing
  // A false result means success, and the folder "sub" had to be created on the way.
  ASSERT_FALSE(save_remote_choices(path, kBoth));
  EXPECT_EQ(load_remote_choices(path), kBoth);
  std::ofstream(path, std::ios::trunc) << "{broken";
  EXPECT_EQ(load_remote_choices(path), kOff);
  std::filesystem::remove_all(dir);
}

TEST(ActivityLog, KeepsTheLastEntriesNewestFirstAndCountsEverything) {
  ActivityLog log;
  const Clock::time_point t0{std::chrono::seconds(1'700'000'000)};
  for (int i = 0; i < 205; ++i) {
    const Outcome outcome = static_cast<Outcome>(i % kOutcomeCount);
    // The outcomes take turns, so 205 records give each of the five 41. A code is passed with each
    // record, but only the failed ones may keep it: R201 has outcome 1, failed, and keeps 600 +
    // 201 = 801.
    log.record(t0 + std::chrono::seconds(i), "R" + std::to_string(i), outcome, 600 + i);
  }
  // The list is full at 200 entries, so R0 to R4 have dropped out, while the total and the counts
  // per outcome still include them.
  EXPECT_EQ(log.size(), ActivityLog::kCapacity);
  EXPECT_EQ(log.total(), 205u);
  for (std::size_t i = 0; i < kOutcomeCount; ++i)
    EXPECT_EQ(log.count(static_cast<Outcome>(i)), 41u);

  json j = log.to_json(t0 + 204s);
  ASSERT_EQ(j["entries"].size(), 200u);
  // The last record comes first. 204 % 5 is 4, which is obs-down, and the time is in milliseconds.
  EXPECT_EQ(j["entries"][0],
            (json{{"outcome", "obs-down"}, {"requestType", "R204"}, {"time", 1'700'000'204'000}}));
  EXPECT_EQ(j["entries"][199]["requestType"], "R5");
  // A failure keeps OBS's code; no other entry has one.
  EXPECT_EQ(j["entries"][3], (json{{"code", 801},
                                   {"outcome", "failed"},
                                   {"requestType", "R201"},
                                   {"time", 1'700'000'201'000}}));
  EXPECT_EQ(
      j["counts"],
      (json{{"answered", 41}, {"blocked", 41}, {"failed", 41}, {"obs-down", 41}, {"paused", 41}}));
  EXPECT_EQ(j["total"], 205);
  // The recent figure counts every request of the last 300 seconds, listed or not.
  EXPECT_EQ(j["lastFiveMinutes"], 205);
  // The window leaves out its far end: at 300 seconds the record made at t0 no longer counts,
  // while the one made a second later does.
  EXPECT_EQ(log.recent(t0 + 300s), 205u - 1);
  // Only the record at 204 seconds is younger than 300 seconds here; one second later it is out as
  // well.
  EXPECT_EQ(log.recent(t0 + 503s), 1u);
  EXPECT_EQ(log.recent(t0 + 504s), 0u);
  // Asked for a moment before the first record, the count leaves out records that lie in that
  // moment's future.
  EXPECT_EQ(log.recent(t0 - 1s), 0u);
}

TEST(ActivityLog, ManyRequestsInOneSecondAndSlotsReusedAfterTheWindow) {
  ActivityLog log;
  const Clock::time_point t0{std::chrono::seconds(1'000)};
  // All 1000 records fall into the same second, far beyond the list's capacity, so the recent
  // figure cannot come from the list.
  for (int i = 0; i < 1000; ++i) log.record(t0 + 100ms, "GetVersion", Outcome::answered);
  EXPECT_EQ(log.recent(t0 + 299s), 1000u);
  log.record(t0 + 300s, "GetVersion", Outcome::answered);  // the same slot, a later second
  // The reused slot has to start again from zero; adding to the old count would give 1001.
  EXPECT_EQ(log.recent(t0 + 300s), 1u);
  EXPECT_EQ(log.total(), 1001u);
}

// The two links as the remote control sees them.
struct FakeObs final : ObsGate {
  // The requests that got past the remote control, in order, with their tickets as correlation
  // ids.
  std::vector<obs_cmd::Request> got;
  void forward(obs_cmd::Request request) override { got.push_back(std::move(request)); }
};
struct FakeRelay final : ResponseSink {
  // What the relay would send back, both refusals and answers from OBS.
  std::vector<ObsResponse> got;
  void deliver(ObsResponse response) override { got.push_back(std::move(response)); }
};
struct Events final : EventEmitter {
  std::vector<std::string> seen;  // "name payload"
  void emit_ordered(std::string_view name, const EventPayload& payload) override {
    seen.push_back(std::string(name) + " " + payload.dump());
  }
};

// Puts a RemoteControl between the two fake links. The junctions hold plain pointers to the fakes
// and the clock lambda holds this, so a fixture must stay where it was built. The remote is the
// last member: it is built after all it uses and destroyed before it.
struct Fixture {
  std::shared_ptr<LinkJunction> relay_side = std::make_shared<LinkJunction>();
  std::shared_ptr<LinkJunction> obs_side = std::make_shared<LinkJunction>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  FakeObs obs;
  FakeRelay relay;
  Clock::time_point now{std::chrono::seconds(1'700'000'000)};
  RemoteControl remote;

  explicit Fixture(RemoteChoices choices = {})
      : remote(relay_side, obs_side, events, choices, [this] { return now; }) {
    // Only the outer ends are set here. The inner ends, relay_side->obs and obs_side->relay, are
    // filled in by the remote itself.
    relay_side->relay = &relay;
    obs_side->obs = &obs;
  }
  // Sends a request as the relay client would, through the junction and not by calling the remote
  // directly. Null data becomes an empty optional, meaning a request without data.
  void request(std::string type, std::optional<std::string> id, json data = nullptr) {
    std::optional<json> d;
    if (!data.is_null()) d = std::move(data);
    relay_side->obs->forward(obs_cmd::Request(std::move(type), std::move(id), std::move(d)));
  }
  // Lists the activity as "type outcome", newest first.
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    // Kept in a named variable because the loop refers to a part of it; a temporary could be gone
    // before the first step.
    const json activity = remote.activity().to_json(now);
    for (const auto& e : activity["entries"])
      out.push_back(e["requestType"].get<std::string>() + " " + e["outcome"].get<std::string>());
    return out;
  }
};

// The status expected for a request that the remote control refuses itself, without asking OBS.
json refused(std::string_view comment) {
  return {{"code", kRefusedCode}, {"comment", comment}, {"result", false}};
}

TEST(RemoteControl, ForwardsUnderATicketAndPutsTheCorrelationIdBackOnTheAnswer) {
  Fixture f;
  EXPECT_EQ(f.relay_side->obs, &f.remote);
  EXPECT_EQ(f.obs_side->relay, &f.remote);
  f.request("GetVersion", "c-1", {{"x", 1}});
  f.request("GetSceneList", std::nullopt);
  f.request("Bad", "c-3");
  f.request("Lost", "c-4");
  ASSERT_EQ(f.obs.got.size(), 4u);
  // OBS sees a ticket in place of the relay's id, so ids chosen by the other side never have to be
  // unique here.
  EXPECT_NE(f.obs.got[0].correlation_id, "c-1");
  EXPECT_EQ(f.obs.got[0].request_data, (json{{"x", 1}}));
  ASSERT_TRUE(f.obs.got[1].correlation_id);  // also a request without one is tracked

  // The answers come back in any order; the one without a correlation id is not passed on.
  f.obs_side->relay->deliver(ObsResponse(*f.obs.got[1].correlation_id, json{{"scenes", 1}}));
  f.obs_side->relay->deliver(
      ObsResponse(*f.obs.got[2].correlation_id, nullptr, json{{"code", 204}, {"result", false}}));
  f.obs_side->relay->deliver(ObsResponse(*f.obs.got[0].correlation_id, json{{"v", 5}}));
  // A request that was lost gets no answer on the relay side but is still listed, as obs-down.
  f.obs_side->relay->unanswered(*f.obs.got[3].correlation_id);
  // Unknown tickets and a second answer to the same ticket are dropped.
  f.obs_side->relay->deliver(ObsResponse(*f.obs.got[0].correlation_id, json{{"v", 6}}));
  // "c-1" is the relay's id and not a ticket, so an answer under it finds no request.
  f.obs_side->relay->deliver(ObsResponse("c-1", json{{"v", 7}}));
  f.obs_side->relay->unanswered("99x");

  // Four requests give two answers: GetSceneList had no id to answer to and Lost was never
  // answered. The two arrive in the order of the answers, c-3 before c-1.
  ASSERT_EQ(f.relay.got.size(), 2u);
  EXPECT_EQ(f.relay.got[0].correlation_id, "c-3");
  EXPECT_EQ(f.relay.got[0].request_status, (json{{"code", 204}, {"result", false}}));
  EXPECT_EQ(f.relay.got[1].correlation_id, "c-1");
  EXPECT_EQ(f.relay.got[1].response_data, (json{{"v", 5}}));
  // Requests are listed when their outcome is known, not when they arrive. GetSceneList was
  // answered first and is therefore the oldest entry, although GetVersion was sent before it.
  EXPECT_EQ(f.outcomes(), (std::vector<std::string>{"Lost obs-down", "GetVersion answered",
                                                    "Bad failed", "GetSceneList answered"}));
  EXPECT_EQ(f.remote.activity().to_json(f.now)["entries"][2]["code"], 204);

  // No OBS client: the request is not answered and counts as OBS down.
  f.obs_side->obs = nullptr;
  // With no OBS link the outcome is known at once, so the entry is there without any answer or
  // unanswered call.
  f.request("GetVersion", "c-5");
  EXPECT_EQ(f.outcomes().front(), "GetVersion obs-down");
  EXPECT_EQ(f.relay.got.size(), 2u);
}

TEST(RemoteControl, PausedAndBlockedRequestsAreAnsweredAtOnceAndNeverReachObs) {
  Fixture f;
  f.remote.set_paused(true);
  f.request("GetVersion", "p-1");
  f.request("StartStream", std::nullopt);  // nowhere to answer, still listed
  // The pause ends before the protections start, so the refusals below come from the protections
  // alone.
  f.remote.set_paused(false);
  f.remote.set_choices(kBoth);
  f.request("GetStreamServiceSettings", "b-1");
  f.request("SaveSourceScreenshot", "b-2", {{"imageFilePath", "/tmp/a.png"}});
  // The same request type as b-2, but without a file path, so it passes with both protections on.
  f.request("SaveSourceScreenshot", "ok-1", {{"imageFormat", "png"}});

  ASSERT_EQ(f.obs.got.size(), 1u);
  EXPECT_EQ(f.obs.got[0].request_type, "SaveSourceScreenshot");
  ASSERT_EQ(f.relay.got.size(), 3u);
  const std::pair<const char*, json> expected[] = {{"p-1", refused(kPausedComment)},
                                                   {"b-1", refused(kStreamKeyComment)},
                                                   {"b-2", refused(kFilesComment)}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.relay.got[i].correlation_id, expected[i].first);
    EXPECT_EQ(f.relay.got[i].request_status, expected[i].second);
    // A refusal carries a status only, no response data.
    EXPECT_TRUE(f.relay.got[i].response_data.is_null());
  }
  // Five requests give four entries: ok-1 was forwarded and is still waiting for its answer.
  EXPECT_EQ(f.outcomes(), (std::vector<std::string>{"SaveSourceScreenshot blocked",
                                                    "GetStreamServiceSettings blocked",
                                                    "StartStream paused", "GetVersion paused"}));
  // Each change of state is announced once, with the whole state.
  const std::vector<std::string> state_events = {
      R"(remote-control {"paused":true,"protectFiles":false,"protectStreamKey":false})",
      R"(remote-control {"paused":false,"protectFiles":false,"protectStreamKey":false})",
      R"(remote-control {"paused":false,"protectFiles":true,"protectStreamKey":true})"};
  f.remote.set_choices(kBoth);  // no change, no event
  f.remote.set_paused(false);
  std::vector<std::string> seen;
  // The emitter also receives activity events; searching backwards from position 0 matches only at
  // the start of the line.
  for (const auto& e : f.events->seen)
    if (e.rfind("remote-control", 0) == 0) seen.push_back(e);
  EXPECT_EQ(seen, state_events);
}

TEST(RemoteControl, TheActivityEventWaitsUntilTheActivityIsAskedFor) {
  Fixture f;
  auto activity_events = [&] {
    // Counts exact matches, so the event must also have an empty payload: it says that something
    // changed, not what.
    return std::count(f.events->seen.begin(), f.events->seen.end(), "activity {}");
  };
  EXPECT_EQ(activity_events(), 0);
  f.request("A", "1");
  // The request is recorded now, when its outcome is known, and this first record raises the first
  // event.
  f.obs_side->relay->unanswered(*f.obs.got[0].correlation_id);
  EXPECT_EQ(activity_events(), 1);
  f.remote.set_paused(true);
  // While paused, each request is refused and recorded at once. No further event follows, because
  // the first one has not been picked up yet.
  for (int i = 0; i < 5; ++i) f.request("B", "2");
  EXPECT_EQ(activity_events(), 1);
  // Returns the one lost and the five paused requests, and lets the next record raise an event
  // again.
  json taken = f.remote.take_activity();
  EXPECT_EQ(taken["entries"].size(), 6u);
  EXPECT_EQ(activity_events(), 1);  // asking alone says nothing
  f.request("C", "3");
  // The remote is still paused, so C and D are recorded at once. C raises the second event and D
  // none, as nobody has asked in between.
  f.request("D", "4");
  EXPECT_EQ(activity_events(), 2);
}

TEST(RemoteControl, TheActivityNeverHoldsRequestOrAnswerData) {
  Fixture f(kFiles);
  const std::string secret = "live_SECRET-stream-key";
  // The text is not a path, so the request is forwarded with the secret in it. The next one has a
  // leading slash, which makes the same text a local file, and it is blocked.
  f.request("SetInputSettings", "1", {{"inputSettings", {{"text", secret}}}});
  f.request("CreateInput", "2", {{"inputSettings", {{"file", "/" + secret}}}});
  // The secret comes back both in the response data and in the comment of the failed status; of
  // all this the log may keep the code alone.
  f.obs_side->relay->deliver(
      ObsResponse(*f.obs.got[0].correlation_id, json{{"key", secret}},
                  json{{"code", 600}, {"comment", secret}, {"result", false}}));
  EXPECT_EQ(f.outcomes(),
            (std::vector<std::string>{"SetInputSettings failed", "CreateInput blocked"}));
  // Searches the whole dump for the middle of the secret, so a shortened copy or one with a slash
  // in front would be found too.
  EXPECT_EQ(f.remote.take_activity().dump().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace sorvel
