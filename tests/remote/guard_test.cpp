// The remote control between the two links: tickets, refusals, the activity, and the hold while
// OBS switches, first with stand-ins for the links, then with the OBS client and our
// obs-websocket server sending OBS's events.

#include "remote/guard.hpp"

#include "obs_client/obs_test_support.hpp"
#include "support/fake_obs.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::remote {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = ActivityLog::Clock;

RemoteChoices with(Profile p, bool key = false, bool files = false, bool captures = false) {
  return {.profile = p,
          .protect_stream_key = key,
          .protect_files = files,
          .protect_captures = captures};
}
const RemoteChoices kBoth = with(Profile::full, true, true);
const RemoteChoices kFiles = with(Profile::full, false, true);

// The two links as the remote control sees them.
struct StandInObs final : ObsGate {
  std::vector<obs_cmd::Request> got;
  void forward(obs_cmd::Request request) override { got.push_back(std::move(request)); }
};
struct StandInRelay final : ResponseSink {
  std::vector<ObsResponse> got;
  void deliver(ObsResponse response) override { got.push_back(std::move(response)); }
};
struct Events final : EventEmitter {
  std::vector<std::string> seen;  // "name payload"
  void emit_ordered(std::string_view name, const EventPayload& payload) override {
    seen.push_back(std::string(name) + " " + payload.dump());
  }
};

struct Fixture {
  std::shared_ptr<LinkJunction> relay_side = std::make_shared<LinkJunction>();
  std::shared_ptr<LinkJunction> obs_side = std::make_shared<LinkJunction>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  StandInObs obs;
  StandInRelay relay;
  Clock::time_point now{std::chrono::seconds(1'700'000'000)};
  std::chrono::steady_clock::time_point steady{};
  RemoteControl remote;

  static RemoteControl::Options options(Fixture* f) {
    RemoteControl::Options o;
    o.now = [f] { return f->now; };
    o.steady_now = [f] { return f->steady; };
    return o;
  }
  explicit Fixture(RemoteChoices choices = {})
      : remote(relay_side, obs_side, events, choices, options(this)) {
    relay_side->relay = &relay;
    obs_side->obs = &obs;
  }
  void request(std::string type, std::optional<std::string> id, json data = nullptr) {
    std::optional<json> d;
    if (!data.is_null()) d = std::move(data);
    relay_side->obs->forward(obs_cmd::Request(std::move(type), std::move(id), std::move(d)));
  }
  // What reached OBS from the service, without the guard's own requests.
  std::vector<obs_cmd::Request> service_requests() const {
    std::vector<obs_cmd::Request> out;
    for (const auto& r : obs.got)
      if (!r.correlation_id || !r.correlation_id->starts_with("agent-")) out.push_back(r);
    return out;
  }
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    const json activity = remote.activity().to_json(now);
    for (const auto& e : activity["entries"]) {
      out.push_back(e["requestType"].get<std::string>() + " " + e["outcome"].get<std::string>());
      if (e.contains("ability")) out.back().append(" ").append(e["ability"].get<std::string>());
    }
    return out;
  }
};

json refused(std::string_view comment) {
  return {{"code", kRefusedCode}, {"comment", comment}, {"result", false}};
}
json held(std::string_view comment) {
  return {{"code", kSwitchingCode}, {"comment", comment}, {"result", false}};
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
  EXPECT_NE(f.obs.got[0].correlation_id, "c-1");
  EXPECT_EQ(f.obs.got[0].request_data, (json{{"x", 1}}));
  ASSERT_TRUE(f.obs.got[1].correlation_id);  // also a request without one is tracked

  // The answers come back in any order; the one without a correlation id is not passed on.
  f.obs_side->relay->deliver(ObsResponse(*f.obs.got[1].correlation_id, json{{"scenes", 1}}));
  f.obs_side->relay->deliver(
      ObsResponse(*f.obs.got[2].correlation_id, nullptr, json{{"code", 204}, {"result", false}}));
  f.obs_side->relay->deliver(ObsResponse(*f.obs.got[0].correlation_id, json{{"v", 5}}));
  f.obs_side->relay->unanswered(*f.obs.got[3].correlation_id);
  // Unknown tickets and a second answer to the same ticket are dropped.
  f.obs_side->relay->deliver(ObsResponse(*f.obs.got[0].correlation_id, json{{"v", 6}}));
  f.obs_side->relay->deliver(ObsResponse("c-1", json{{"v", 7}}));
  f.obs_side->relay->unanswered("99x");

  ASSERT_EQ(f.relay.got.size(), 2u);
  EXPECT_EQ(f.relay.got[0].correlation_id, "c-3");
  EXPECT_EQ(f.relay.got[0].request_status, (json{{"code", 204}, {"result", false}}));
  EXPECT_EQ(f.relay.got[1].correlation_id, "c-1");
  EXPECT_EQ(f.relay.got[1].response_data, (json{{"v", 5}}));
  EXPECT_EQ(f.outcomes(), (std::vector<std::string>{"Lost obs-down", "GetVersion answered",
                                                    "Bad failed", "GetSceneList answered"}));
  EXPECT_EQ(f.remote.activity().to_json(f.now)["entries"][2]["code"], 204);

  // No OBS client: the request is not answered and counts as OBS down.
  f.obs_side->obs = nullptr;
  f.request("GetVersion", "c-5");
  EXPECT_EQ(f.outcomes().front(), "GetVersion obs-down");
  EXPECT_EQ(f.relay.got.size(), 2u);
}

TEST(RemoteControl, PausedAndRefusedRequestsAreAnsweredAtOnceAndNeverReachObs) {
  Fixture f;
  f.remote.set_paused(true);
  f.request("GetVersion", "p-1");
  f.request("StartStream", std::nullopt);  // nowhere to answer, still listed
  f.remote.set_paused(false);
  f.remote.set_choices(kBoth);
  f.request("GetStreamServiceSettings", "b-1");
  f.request("SaveSourceScreenshot", "b-2", {{"imageFilePath", "/tmp/a.png"}});
  f.request("GetSourceScreenshot", "ok-1", {{"imageFormat", "png"}});
  f.remote.set_choices(with(Profile::producer));
  f.request("CreateScene", "r-1", {{"sceneName", "New"}});
  f.remote.set_choices(with(Profile::view));
  f.request("StartStream", "r-2");

  ASSERT_EQ(f.obs.got.size(), 1u);
  EXPECT_EQ(f.obs.got[0].request_type, "GetSourceScreenshot");
  ASSERT_EQ(f.relay.got.size(), 5u);
  const std::pair<const char*, json> expected[] = {
      {"p-1", refused(kPausedComment)},
      {"b-1", refused("Blocked on this computer: \"Protect the stream key\" is on")},
      {"b-2", refused("Blocked on this computer: \"Protect files on this computer\" is on")},
      {"r-1", refused("Remote control is limited to the Producer profile on this computer")},
      {"r-2", refused("Remote control is limited to the View only profile on this computer")}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(f.relay.got[i].correlation_id, expected[i].first);
    EXPECT_EQ(f.relay.got[i].request_status, expected[i].second);
    EXPECT_TRUE(f.relay.got[i].response_data.is_null());
  }
  EXPECT_EQ(f.outcomes(),
            (std::vector<std::string>{"StartStream blocked stream", "CreateScene blocked edit",
                                      "SaveSourceScreenshot blocked advanced",
                                      "GetStreamServiceSettings blocked streamKey",
                                      "StartStream paused", "GetVersion paused"}));
  // Each change of state is announced once, with the whole state.
  f.remote.set_choices(with(Profile::view));  // no change, no event
  f.remote.set_paused(false);
  std::vector<std::string> seen;
  for (const auto& e : f.events->seen)
    if (e.rfind("remote-control", 0) == 0) seen.push_back(e);
  EXPECT_EQ(
      seen,
      (std::vector<std::string>{
          R"(remote-control {"paused":true,"profile":"full","protectCaptures":false,"protectFiles":false,"protectStreamKey":false})",
          R"(remote-control {"paused":false,"profile":"full","protectCaptures":false,"protectFiles":false,"protectStreamKey":false})",
          R"(remote-control {"paused":false,"profile":"full","protectCaptures":false,"protectFiles":true,"protectStreamKey":true})",
          R"(remote-control {"paused":false,"profile":"producer","protectCaptures":false,"protectFiles":false,"protectStreamKey":false})",
          R"(remote-control {"paused":false,"profile":"view","protectCaptures":false,"protectFiles":false,"protectStreamKey":false})"}));
}

TEST(RemoteControl, HoldsRequestsWhileObsSwitchesUntilItSaysItIsDoneOrTheBoundPasses) {
  Fixture f;
  ResponseSink& from_obs = *f.obs_side->relay;
  struct Step {
    const char* event;  // null: none
    std::chrono::milliseconds later;
    json expected;  // null: reaches OBS
  };
  const Step steps[] = {
      {nullptr, 0ms, nullptr},
      {"CurrentSceneCollectionChanging", 0ms, held(kCollectionSwitchComment)},
      {"CurrentProgramSceneChanged", 0ms, held(kCollectionSwitchComment)},
      {"CurrentProfileChanged", 0ms, held(kCollectionSwitchComment)},  // not the one under way
      {"CurrentSceneCollectionChanged", 0ms, held(kCollectionSwitchComment)},  // the grace
      {nullptr, kSwitchGrace - 1ms, held(kCollectionSwitchComment)},
      {nullptr, 1ms, nullptr},
      {"CurrentProfileChanging", 0ms, held(kProfileSwitchComment)},
      {nullptr, 29s, held(kProfileSwitchComment)},
      {nullptr, 1s, nullptr},  // a switch that never ends is let go after 30 s
      {"CurrentProfileChanged", 0ms, nullptr},
      {"ExitStarted", 0ms, held(kExitComment)},
      {nullptr, 10s, held(kExitComment)},
  };
  int n = 0;
  for (const auto& s : steps) {
    if (s.event) from_obs.obs_event(s.event);
    f.steady += s.later;
    const std::string id = "s-" + std::to_string(n++);
    const auto obs_before = f.service_requests().size();
    const auto relay_before = f.relay.got.size();
    f.request("GetSceneList", id);
    if (s.expected.is_null()) {
      EXPECT_EQ(f.service_requests().size(), obs_before + 1) << id;
      EXPECT_EQ(f.relay.got.size(), relay_before) << id;
    } else {
      EXPECT_EQ(f.service_requests().size(), obs_before) << id;
      ASSERT_EQ(f.relay.got.size(), relay_before + 1) << id;
      EXPECT_EQ(f.relay.got.back().correlation_id, id);
      EXPECT_EQ(f.relay.got.back().request_status, s.expected) << id;
    }
  }
  // A new connection to OBS: whatever was switching has ended.
  from_obs.obs_identified();
  f.request("GetSceneList", "after");
  EXPECT_EQ(f.obs.got.back().request_type, "GetSceneList");
  EXPECT_EQ(f.outcomes()[1], "GetSceneList switching");
  // A refusal comes before the hold: it is the user's answer, not OBS's state.
  from_obs.obs_event("ExitStarted");
  f.remote.set_choices(with(Profile::view));
  f.request("StartStream", "r");
  EXPECT_EQ(f.relay.got.back().request_status,
            refused("Remote control is limited to the View only profile on this computer"));
}

TEST(RemoteControl, TheActivityEventWaitsUntilTheActivityIsAskedFor) {
  Fixture f;
  auto activity_events = [&] {
    return std::count(f.events->seen.begin(), f.events->seen.end(), "activity {}");
  };
  EXPECT_EQ(activity_events(), 0);
  f.request("A", "1");
  f.obs_side->relay->unanswered(*f.obs.got[0].correlation_id);
  EXPECT_EQ(activity_events(), 1);
  f.remote.set_paused(true);
  for (int i = 0; i < 5; ++i) f.request("B", "2");
  EXPECT_EQ(activity_events(), 1);
  json taken = f.remote.take_activity();
  EXPECT_EQ(taken["entries"].size(), 6u);
  EXPECT_EQ(activity_events(), 1);  // asking alone says nothing
  f.request("C", "3");
  f.request("D", "4");
  EXPECT_EQ(activity_events(), 2);
}

TEST(RemoteControl, TheActivityNeverHoldsRequestOrAnswerData) {
  Fixture f(kFiles);
  const std::string secret = "live_SECRET-stream-key";
  f.request("GetInputSettings", "1", {{"inputName", secret}});
  f.request("CreateInput", "2", {{"inputSettings", {{"file", "/" + secret}}}});
  f.obs_side->relay->deliver(
      ObsResponse(*f.obs.got[0].correlation_id, json{{"key", secret}},
                  json{{"code", 600}, {"comment", secret}, {"result", false}}));
  EXPECT_EQ(f.outcomes(),
            (std::vector<std::string>{"GetInputSettings failed", "CreateInput blocked edit"}));
  EXPECT_EQ(f.remote.take_activity().dump().find("SECRET"), std::string::npos);
}

// OBS answers the guard's own request of this type (the last one asked).
void answer_own(Fixture& f, std::string_view type, json data) {
  for (auto it = f.obs.got.rbegin(); it != f.obs.got.rend(); ++it) {
    if (it->request_type == type && it->correlation_id &&
        it->correlation_id->starts_with("agent-")) {
      f.obs_side->relay->deliver(ObsResponse(*it->correlation_id, std::move(data)));
      return;
    }
  }
  ADD_FAILURE() << "the guard did not ask " << type;
}

// The last request the service sent reaches OBS, or is answered at once with this status.
json last_status(Fixture& f, std::size_t obs_before) {
  if (f.service_requests().size() > obs_before) return json();
  return f.relay.got.empty() ? json("no answer")
                             : f.relay.got.back().request_status.value_or(json());
}

TEST(RemoteControl, TheHoldStartsWithTheSwitchRequestAndEndsWithOurGraceOrItsFailure) {
  Fixture f;
  ResponseSink& from_obs = *f.obs_side->relay;
  from_obs.obs_identified();
  answer_own(f, "GetSceneCollectionList", {{"currentSceneCollectionName", "Main"}});
  answer_own(f, "GetProfileList", {{"currentProfileName", "Streaming"}});
  answer_own(f, "GetInputList", {{"inputs", json::array()}});
  auto ask = [&](std::string type, json data = nullptr) {
    const auto before = f.service_requests().size();
    f.request(std::move(type), "q", std::move(data));
    return last_status(f, before);
  };
  auto answer_last = [&](std::optional<json> status) {
    const auto sent = f.service_requests().back();
    from_obs.deliver(ObsResponse(*sent.correlation_id, nullptr, std::move(status)));
  };
  const json failed = {{"code", 600}, {"result", false}};

  // The switch request reaches OBS; the burst right after it does not.
  EXPECT_EQ(ask("SetCurrentSceneCollection", {{"sceneCollectionName", "Other"}}), json());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask("GetSceneList"), held(kCollectionSwitchComment));
  answer_last(std::nullopt);  // OBS answers at once, and switches later
  EXPECT_EQ(ask("GetSceneList"), held(kCollectionSwitchComment));
  from_obs.obs_event("CurrentSceneCollectionChanging", {{"sceneCollectionName", "Main"}});
  EXPECT_EQ(ask("GetSceneList"), held(kCollectionSwitchComment));
  f.steady += 20s;
  from_obs.obs_event("CurrentSceneCollectionChanged", {{"sceneCollectionName", "Other"}});
  f.steady += kSwitchGrace - 1ms;
  EXPECT_EQ(ask("GetSceneList"), held(kCollectionSwitchComment));
  f.steady += 1ms;
  const auto asked = f.obs.got.size();
  EXPECT_EQ(ask("GetSceneList"), json());
  // OBS's inputs are asked for again before anything else, once the switch is over.
  ASSERT_EQ(f.obs.got.size(), asked + 2);
  EXPECT_EQ(f.obs.got[asked].request_type, "GetInputList");

  // A switch OBS refuses holds nothing after its answer.
  EXPECT_EQ(ask("SetCurrentProfile", {{"profileName", "Nope"}}), json());
  EXPECT_EQ(ask("GetSceneList"), held(kProfileSwitchComment));
  const auto nope = f.service_requests().back();
  from_obs.deliver(ObsResponse(*nope.correlation_id, nullptr, failed));
  EXPECT_EQ(ask("GetSceneList"), json());

  // To the collection or profile that is current: nothing switches, nothing is held.
  EXPECT_EQ(ask("SetCurrentSceneCollection", {{"sceneCollectionName", "Other"}}), json());
  EXPECT_EQ(ask("SetCurrentProfile", {{"profileName", "Streaming"}}), json());
  EXPECT_EQ(ask("GetSceneList"), json());
  // Removing another profile switches nothing either; removing the current one does.
  EXPECT_EQ(ask("RemoveProfile", {{"profileName", "Old"}}), json());
  EXPECT_EQ(ask("GetSceneList"), json());
  EXPECT_EQ(ask("RemoveProfile", {{"profileName", "Streaming"}}), json());
  EXPECT_EQ(ask("GetSceneList"), held(kProfileSwitchComment));

  // OBS makes and loads a new profile before it answers: no word of a switch by then, none.
  f.steady += 31s;
  EXPECT_EQ(ask("CreateProfile", {{"profileName", "New"}}), json());
  EXPECT_EQ(ask("GetSceneList"), held(kProfileSwitchComment));
  answer_last(std::nullopt);
  EXPECT_EQ(ask("GetSceneList"), json());
  // … and when it did say so, the grace after Changed still runs.
  EXPECT_EQ(ask("CreateSceneCollection", {{"sceneCollectionName", "New"}}), json());
  const auto create = *f.service_requests().back().correlation_id;
  from_obs.obs_event("CurrentSceneCollectionChanging");
  from_obs.obs_event("CurrentSceneCollectionChanged", {{"sceneCollectionName", "New"}});
  from_obs.deliver(ObsResponse(create, nullptr));
  EXPECT_EQ(ask("GetSceneList"), held(kCollectionSwitchComment));
  f.steady += kSwitchGrace;
  EXPECT_EQ(ask("GetSceneList"), json());

  // A switch request OBS never got holds nothing.
  EXPECT_EQ(ask("SetCurrentProfile", {{"profileName", "Gone"}}), json());
  from_obs.unanswered(*f.service_requests().back().correlation_id);
  EXPECT_EQ(ask("GetSceneList"), json());
  // Held requests are listed as held; the guard's own never are.
  for (const auto& line : f.outcomes()) EXPECT_EQ(line.find("GetInputList"), std::string::npos);
}

TEST(RemoteControl, KnowsTheKindsOfObsInputsFromObsAndLetsAProducerChangeText) {
  Fixture f(with(Profile::producer));
  ResponseSink& from_obs = *f.obs_side->relay;
  auto set_text = [&](const char* name) {
    const auto before = f.service_requests().size();
    f.request("SetInputSettings", "t",
              {{"inputName", name}, {"inputSettings", {{"text", "2 : 0"}}}});
    return last_status(f, before);
  };
  const json refused_profile =
      refused("Remote control is limited to the Producer profile on this computer");

  // Before OBS's list came: not known yet, asked to try again.
  from_obs.obs_identified();
  EXPECT_EQ(set_text("Score"), held(kInputsLoadingComment));
  answer_own(f, "GetInputList",
             {{"inputs",
               {{{"inputName", "Score"}, {"inputKind", "text_ft2_source_v2"}},
                {{"inputName", "Logo"}, {"inputKind", "image_source"}},
                {{"inputName", "Overlay"}, {"inputKind", "browser_source"}}}}});
  EXPECT_EQ(f.remote.inputs().size(), 3u);
  EXPECT_EQ(set_text("Score"), json());
  EXPECT_EQ(set_text("Logo"), refused_profile);
  EXPECT_EQ(set_text("Nobody"), refused_profile);
  f.request("PressInputPropertiesButton", "b",
            {{"inputName", "Overlay"}, {"propertyName", "refreshnocache"}});
  EXPECT_EQ(f.service_requests().back().request_type, "PressInputPropertiesButton");

  // Read back, a text source's settings show what it shows, never the file it may read.
  f.request("GetInputSettings", "g", {{"inputName", "Score"}});
  from_obs.deliver(
      ObsResponse(*f.service_requests().back().correlation_id,
                  {{"inputKind", "text_ft2_source_v2"},
                   {"inputSettings", {{"text", "2 : 0"}, {"text_file", "/home/u/k"}}}}));
  EXPECT_EQ(f.relay.got.back().response_data,
            (json{{"inputKind", "text_ft2_source_v2"}, {"inputSettings", {{"text", "2 : 0"}}}}));

  // Renamed, re-created or new: not known for sure until the moment has passed.
  from_obs.obs_event("InputNameChanged", {{"oldInputName", "Score"}, {"inputName", "Home"}});
  EXPECT_EQ(set_text("Score"), refused_profile);
  EXPECT_EQ(set_text("Home"), refused_profile);
  f.steady += kKindSettle;
  EXPECT_EQ(set_text("Home"), json());
  from_obs.obs_event("InputRemoved", {{"inputName", "Home"}});
  from_obs.obs_event("InputCreated", {{"inputName", "Home"}, {"inputKind", "image_source"}});
  EXPECT_EQ(set_text("Home"), refused_profile);
  from_obs.obs_event("InputCreated", {{"inputName", "Away"}, {"inputKind", "text_gdiplus_v3"}});
  EXPECT_EQ(set_text("Away"), refused_profile);
  f.steady += kKindSettle;
  EXPECT_EQ(set_text("Home"), refused_profile);
  EXPECT_EQ(set_text("Away"), json());

  // Another collection: none of these inputs is there any more until OBS lists them again.
  from_obs.obs_event("CurrentSceneCollectionChanging");
  from_obs.obs_event("InputCreated", {{"inputName", "Away"}, {"inputKind", "image_source"}});
  from_obs.obs_event("CurrentSceneCollectionChanged", {{"sceneCollectionName", "B"}});
  f.steady += kSwitchGrace + kKindSettle;
  EXPECT_EQ(set_text("Away"), held(kInputsLoadingComment));
  answer_own(f, "GetInputList",
             {{"inputs", {{{"inputName", "Away"}, {"inputKind", "image_source"}}}}});
  EXPECT_EQ(set_text("Away"), refused_profile);
  // A list asked before a switch and answered after it is not believed.
  from_obs.obs_event("CurrentSceneCollectionChanging");
  from_obs.obs_event("CurrentSceneCollectionChanged");
  f.steady += kSwitchGrace;
  EXPECT_EQ(set_text("Away"), held(kInputsLoadingComment));
  from_obs.obs_event("CurrentSceneCollectionChanging");
  answer_own(f, "GetInputList",
             {{"inputs", {{{"inputName", "Away"}, {"inputKind", "text_gdiplus_v3"}}}}});
  EXPECT_FALSE(f.remote.inputs().loaded());
}

TEST(RemoteControl, TheActivityNamesWhatRefusedInThePagesWords) {
  Fixture f(with(Profile::full, true, true, true));
  f.request("CreateInput", "1",
            {{"inputKind", "xshm_input_v2"}, {"inputName", "x"}, {"sceneName", "s"}});
  f.remote.set_choices({.profile = Profile::custom,
                        .abilities = ability_bit(Ability::state) | ability_bit(Ability::scenes)});
  f.request("StartStream", "2");
  const json entries = f.remote.activity().to_json(f.now)["entries"];
  EXPECT_EQ(entries[0]["reason"], "\"Start and stop the stream\" is not ticked in Custom");
  EXPECT_EQ(entries[0]["ability"], "stream");
  EXPECT_EQ(entries[1]["reason"], "\"Protect what this computer shows and hears\" is on");
  EXPECT_EQ(f.relay.got.back().request_status,
            refused("Remote control is limited to the Custom profile on this computer: \"Start "
                    "and stop the stream\" is not ticked"));
  EXPECT_EQ(f.remote.state_json(), (json{{"abilities", {"state", "scenes"}},
                                         {"paused", false},
                                         {"profile", "custom"},
                                         {"protectCaptures", false},
                                         {"protectFiles", false},
                                         {"protectStreamKey", false}}));
}

// The hold with the OBS client and our obs-websocket server: OBS's own events start and end it.
class RemoteControlWithObs : public ::testing::Test {
 protected:
  test::AsyncRuntime rt;
};

TEST_F(RemoteControlWithObs, EventsFromObsHoldAndReleaseTheRequests) {
  test::FakeObs obs(rt.executor(), {});
  obs::ObsClientConfig config;
  config.retry_delay = 100ms;
  config.retry_max = 400ms;
  config.connect_bound = 5s;
  test::ObsClientHarness client(rt, std::move(config));
  auto relay_side = std::make_shared<LinkJunction>();
  relay_side->relay = client.sink.get();
  std::atomic<std::int64_t> shift_s{0};  // the steady clock, moved on by the test
  std::unique_ptr<RemoteControl> remote;
  auto on_strand = [&](auto f) { asio::post(client.strand, asio::use_future(f)).get(); };
  on_strand([&] {
    RemoteControl::Options o;
    o.steady_now = [&] { return std::chrono::steady_clock::now() + std::chrono::seconds(shift_s); };
    remote = std::make_unique<RemoteControl>(relay_side, client.junction, client.events,
                                             RemoteChoices{}, std::move(o));
  });
  client.connect(obs.port());
  ASSERT_TRUE(test::eventually([&] { return client.status_count() == 1; }));

  int n = 0;
  auto ask = [&] {
    const std::string id = "q-" + std::to_string(n++);
    asio::post(client.strand,
               [&, id] { relay_side->obs->forward(obs_cmd::Request("GetVersion", id)); });
    auto got = client.take_responses(1);
    return got.empty() ? json("no answer") : got[0].request_status.value_or(json());
  };
  // Each event reaches the guard on OBS's connection, so the test asks until it shows.
  auto until = [&](const json& expected) {
    json last;
    return test::eventually([&] { return (last = ask()) == expected; }) ? json() : last;
  };
  EXPECT_EQ(ask(), json());
  obs.send_event_all("CurrentSceneCollectionChanging");
  EXPECT_EQ(until(held(kCollectionSwitchComment)), json());
  const auto reached = obs.requests().size();
  EXPECT_EQ(ask(), held(kCollectionSwitchComment));
  EXPECT_EQ(obs.requests().size(), reached);  // held requests never reach OBS
  obs.send_event_all("CurrentSceneCollectionChanged");
  EXPECT_EQ(until(json()), json());

  obs.send_event_all("CurrentProfileChanging");
  EXPECT_EQ(until(held(kProfileSwitchComment)), json());
  shift_s = 31;  // the switch never said it ended
  EXPECT_EQ(ask(), json());

  obs.send_event_all("ExitStarted");
  EXPECT_EQ(until(held(kExitComment)), json());
  obs.drop_all();  // OBS quits; the client dials again and this OBS answers
  ASSERT_TRUE(test::eventually([&] { return client.status_count() == 3; }));
  EXPECT_EQ(ask(), json());
  on_strand([&] { remote.reset(); });
}

// Our obs-websocket server takes a scene collection switch as OBS does: it answers at once, says
// it is changing a while later and that it changed later still. A burst of requests right after
// the switch request, and more while it runs: none reaches OBS until Changed and the grace.
TEST_F(RemoteControlWithObs, NoRequestReachesObsFromTheSwitchRequestUntilChangedAndTheGrace) {
  struct Arrival {
    std::string type;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  test::FakeObsOptions options;
  options.answer_text = [&](const json& request) -> std::optional<std::string> {
    const json& d = request["d"];
    {
      std::lock_guard lock(mutex);
      arrivals.push_back({d["requestType"].get<std::string>(), std::chrono::steady_clock::now()});
    }
    if (d["requestType"] != "SetCurrentSceneCollection") return std::nullopt;
    return json{{"op", 7},
                {"d",
                 {{"requestId", d["requestId"]},
                  {"requestStatus", {{"code", 100}, {"result", true}}},
                  {"requestType", d["requestType"]}}}}
        .dump();
  };
  test::FakeObs obs(rt.executor(), std::move(options));
  obs::ObsClientConfig config;
  config.connect_bound = 5s;
  test::ObsClientHarness client(rt, std::move(config));
  auto relay_side = std::make_shared<LinkJunction>();
  relay_side->relay = client.sink.get();
  std::unique_ptr<RemoteControl> remote;
  auto on_strand = [&](auto f) { asio::post(client.strand, asio::use_future(f)).get(); };
  constexpr auto kGrace = 300ms;
  on_strand([&] {
    RemoteControl::Options o;
    o.switch_grace = kGrace;
    remote = std::make_unique<RemoteControl>(relay_side, client.junction, client.events,
                                             RemoteChoices{}, std::move(o));
  });
  client.connect(obs.port());
  ASSERT_TRUE(test::eventually([&] { return client.status_count() == 1; }));
  auto arrived = [&](std::string_view type) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < arrivals.size(); ++i)
      if (arrivals[i].type == type) return std::optional<std::size_t>(i);
    return std::optional<std::size_t>();
  };
  ASSERT_TRUE(test::eventually([&] { return arrived("GetInputList").has_value(); }));

  std::atomic<int> n{0};
  auto burst = [&](int count) {
    asio::post(client.strand, [&, count] {
      for (int i = 0; i < count; ++i)
        relay_side->obs->forward(obs_cmd::Request("GetSceneList", "b-" + std::to_string(n++)));
    });
  };
  asio::post(client.strand, [&] {
    relay_side->obs->forward(obs_cmd::Request("SetCurrentSceneCollection", "switch",
                                              json{{"sceneCollectionName", "Other"}}));
    for (int i = 0; i < 80; ++i)
      relay_side->obs->forward(obs_cmd::Request("GetSceneList", "b-" + std::to_string(n++)));
  });
  ASSERT_TRUE(test::eventually([&] { return arrived("SetCurrentSceneCollection").has_value(); }));
  // More requests all along the switch, while OBS takes its time.
  std::atomic<bool> done{false};
  std::thread more([&] {
    while (!done) {
      burst(3);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  obs.send_event_all("CurrentSceneCollectionChanging");
  std::this_thread::sleep_for(300ms);
  const auto changed = std::chrono::steady_clock::now();  // before it is sent
  obs.send_event_all("CurrentSceneCollectionChanged");
  // The hold ends: the guard asks for OBS's inputs again, then the service's requests pass.
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return std::count_if(arrivals.begin(), arrivals.end(),
                         [](const Arrival& a) { return a.type == "GetSceneList"; }) >= 3;
  }));
  done = true;
  more.join();

  std::lock_guard lock(mutex);
  bool after_switch = false;
  int in_window = 0, inputs_asked = 0;
  for (const auto& a : arrivals) {
    if (a.type == "SetCurrentSceneCollection") {
      after_switch = true;
      continue;
    }
    if (!after_switch) continue;
    if (a.at < changed + kGrace) ++in_window;
    if (a.type == "GetInputList") ++inputs_asked;
  }
  EXPECT_EQ(in_window, 0) << "requests reached OBS while it switched";
  EXPECT_EQ(inputs_asked, 1);
  // What was held was answered as held, and listed so.
  std::size_t held_answers = 0;
  for (const auto& r : client.sink->take())
    if (r.request_status && (*r.request_status)["code"] == kSwitchingCode) ++held_answers;
  EXPECT_GE(held_answers, 80u);
  on_strand([&] {
    EXPECT_GE(remote->activity().count(Outcome::switching), 80u);
    remote.reset();
  });
}

}  // namespace
}  // namespace sorvel::remote
