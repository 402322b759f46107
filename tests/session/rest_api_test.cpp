/*
 * Drives the REST API object in process: a request is a plain struct given to RestApi::handle, and
 * the tests check the status, headers and JSON body that come back. The fixture builds the service
 * from test_settings() and hooks its clock and token source to fixture fields, so a test moves
 * time by changing now and gets distinct, repeatable tokens. Most fixture tests call sign_in()
 * first and pass the access token to call(), which sends it as a Bearer header. Sessions,
 * whitelists and streaming targets live on between calls within a test, so the order of steps
 * matters. The two RestApiConfig tests work without the fixture and cover loading and refusing
 * settings.
 */
#include "dev_service/rest_api.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace sorvel::dev {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Both ids repeat uuid values from test_settings() and have to change together with them.
const char* kDemo = "0b9a3c1e-5d2f-4e8a-9c71-2f4d6b8a0e11";
const char* kAlice = "5c1f7a2b-8e3d-4b6a-a0f9-1d2e3c4b5a61";

// The tests lean on details here: the lifetimes of 60 and 600 seconds are the limits the expiry
// tests step across, "demo" has an active subscription while "free" states none, and alice, bob
// and carol have no password, so they only serve as search results or whitelist entries. The order
// of the users matters too, because the search test expects names in this order.
json test_settings() {
  return json::parse(R"({
    "access_token_lifetime_seconds": 60,
    "refresh_token_lifetime_seconds": 600,
    "users": [
      {"uuid": "0b9a3c1e-5d2f-4e8a-9c71-2f4d6b8a0e11", "username": "demo", "email": "demo@sorvel.dev",
       "password": "demo-password", "picture_url": "http://localhost/p.png", "subscription_status": "active"},
      {"uuid": "5c1f7a2b-8e3d-4b6a-a0f9-1d2e3c4b5a61", "username": "alice"},
      {"uuid": "9e8d7c6b-5a4f-4e3d-b2c1-0f9e8d7c6b52", "username": "bob"},
      {"uuid": "3a2b1c0d-9e8f-4a7b-86c5-d4e3f2a1b093", "username": "carol"},
      {"uuid": "11111111-2222-4333-8444-555555555555", "username": "free", "email": "free@sorvel.dev",
       "password": "free-password", "fixed_access_token": "soak-access", "fixed_refresh_token": "soak-refresh"}
    ]
  })");
}

// Google Test builds a new fixture object for each test, so the clock, the token counter and the
// service start afresh and no test sees another's sessions.
class RestApiTest : public ::testing::Test {
 protected:
  RestApiTest() { api = make_api(); }

  // Can be called again in the middle of a test to imitate a restart. The new service shares the
  // clock and the counter through the captured this, so it goes on from the current time and
  // doesn't hand out a token string that an earlier service already used.
  std::unique_ptr<RestApi> make_api() {
    auto parsed = parse_service_config(test_settings());
    // EXPECT_TRUE, because the ASSERT macros return without a value and so don't compile in a
    // function that returns something.
    EXPECT_TRUE(parsed.config) << parsed.error;
    RestApi::Hooks hooks;
    hooks.now = [this] { return now; };
    // Counts up before use, so the first token of a test is "token-1" and the next one "token-2".
    // Access and refresh tokens draw on the same counter and can't coincide.
    hooks.new_token = [this] { return "token-" + std::to_string(++issued); };
    return std::make_unique<RestApi>(*parsed.config, hooks);
  }

  // Empty arguments leave their header out altogether: an empty token means a request without
  // Authorization, not one with an empty Bearer value.
  RestResponse call(std::string method, std::string target, std::string token = {},
                    std::string body = {}, std::string origin = {}) {
    RestRequest r{std::move(method), std::move(target), {}, std::move(body)};
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    if (!origin.empty()) r.headers.emplace_back("Origin", origin);
    if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return api->handle(r);
  }

  // json::parse throws when the body is empty or not JSON, which Google Test reports as a failure
  // of the running test.
  static json body_of(const RestResponse& r) { return json::parse(r.body); }

  // Returns the access token first and the refresh token second, read from the top level of the
  // answer. Every call opens a further session, also for a user who is signed in already. A
  // missing key becomes an empty string through value().
  std::pair<std::string, std::string> sign_in(const char* email = "demo@sorvel.dev",
                                              const char* password = "demo-password") {
    auto r =
        call("POST", "/user/auth/login", {}, json{{"email", email}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    auto b = body_of(r);
    return {b.value("access_token", ""), b.value("refresh_token", "")};
  }

  // Starts at the clock's epoch and moves only when a test adds to it, so lifetimes are tested to
  // the second without waiting.
  RestApi::Clock::time_point now{};
  int issued = 0;
  std::unique_ptr<RestApi> api;
};

TEST(RestApiConfig, TheCommittedDemoSettingsLoad) {
  auto path = std::filesystem::path(SORVEL_SOURCE_DIR) / "tools/dev_service/demo-service.json";
  auto loaded = load_service_config(path.string());
  ASSERT_TRUE(loaded.config) << loaded.error;
  // Built without hooks, so the service runs on its own time and token sources. The token
  // therefore has to be taken from the sign-in answer rather than predicted.
  RestApi api(*loaded.config);
  auto r = api.handle({"POST",
                       "/user/auth/login",
                       {},
                       R"({"email":"demo@sorvel.dev","password":"demo-password"})"});
  ASSERT_EQ(r.status, 200u);
  auto token = json::parse(r.body)["access_token"].get<std::string>();
  auto profile =
      json::parse(api.handle({"GET", "/user/profile", {{"Authorization", "Bearer " + token}}, ""})
                      .body)["data"];
  EXPECT_EQ(profile["email"], "demo@sorvel.dev");
  EXPECT_EQ(profile["subscription"]["status"], "active");
  EXPECT_TRUE(profile["username"].is_string() && profile["picture_url"].is_string());
  // The empty search value is expected to match whatever the username is, so this one request has
  // to turn up alice, bob and carol. The set makes the check independent of order and of further
  // users in the settings.
  auto found =
      json::parse(api.handle({"POST",
                              "/user/public/search",
                              {},
                              R"({"filters":[{"field":"username","mode":"like","value":""}]})"})
                      .body)["data"];
  std::set<std::string> names;
  for (const auto& u : found) names.insert(u["username"].get<std::string>());
  EXPECT_TRUE(names.count("alice") && names.count("bob") && names.count("carol"));
}

TEST(RestApiConfig, RejectsBrokenSettingsWithAReason) {
  // A settings text and a fragment that its error message has to contain.
  struct Case {
    const char* settings;
    const char* error_part;
  };
  // Some rules show only in the pairs: "X" and "x" count as the same username, so names are
  // compared without regard to case. An access token and a refresh token of two users may not be
  // equal either, so fixed tokens must be unique across both kinds. A lifetime is refused when it
  // is zero, negative, or a number written as a string.
  const Case cases[] = {
      {R"([])", "JSON object"},
      {R"({})", "\"users\""},
      {R"({"users": [{"username": "x"}]})", "needs \"uuid\""},
      {R"({"users": [{"uuid": "a", "username": 5}]})", "must be a string"},
      {R"({"users": [{"uuid": "a", "username": "x"}, {"uuid": "a", "username": "y"}]})",
       "uuid is used twice"},
      {R"({"users": [{"uuid": "a", "username": "X"}, {"uuid": "b", "username": "x"}]})",
       "username is used twice"},
      {R"({"users": [{"uuid": "a", "username": "x", "fixed_access_token": "t"},
                     {"uuid": "b", "username": "y", "fixed_refresh_token": "t"}]})",
       "fixed token"},
      {R"({"access_token_lifetime_seconds": 0, "users": []})", "access_token_lifetime_seconds"},
      {R"({"refresh_token_lifetime_seconds": -5, "users": []})", "refresh_token_lifetime_seconds"},
      {R"({"access_token_lifetime_seconds": "60", "users": []})", "access_token_lifetime_seconds"},
      {R"({"tells_token_lifetime": 0, "users": []})", "tells_token_lifetime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto r = parse_service_config(json::parse(c.settings));
    EXPECT_FALSE(r.config);
    // Searches for a fragment instead of comparing the whole text, so the wording around it may
    // change as long as the message still points at the cause.
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
  }
  // A file that can't be opened gives an empty config, not an exception.
  EXPECT_FALSE(load_service_config("/nonexistent/service.json").config);
}

TEST_F(RestApiTest, SignInAnswersTheTokensAtTheTopLevelOrRefusesWithAMessage) {
  // A null message marks a sign-in that should succeed; the loop picks its checks by that.
  struct Case {
    std::string body;
    unsigned status;
    const char* message;
  };
  // The email is matched without regard to case, the password exactly. A wrong password and an
  // unknown email get the same 401 text, so the answer doesn't tell which of the two was wrong. An
  // empty body counts as missing fields, while "<html>" fails as JSON; both end in 400 but with
  // different messages.
  const Case cases[] = {
      {R"({"email":"demo@sorvel.dev","password":"demo-password"})", 200, nullptr},
      {R"({"email":"DEMO@Sorvel.dev","password":"demo-password"})", 200, nullptr},
      {R"({"email":"demo@sorvel.dev","password":"Demo-password"})", 401,
       "Invalid email or password"},
      {R"({"email":"nobody@sorvel.dev","password":"demo-password"})", 401,
       "Invalid email or password"},
      // A user without a password cannot sign in, even with an empty one.
      {R"({"email":"","password":""})", 401, "Invalid email or password"},
      {R"({"email":"demo@sorvel.dev"})", 400, "email and password are required"},
      {R"({"email":"demo@sorvel.dev","password":5})", 400, "email and password are required"},
      {"", 400, "email and password are required"},
      {"<html>", 400, "The body is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call("POST", "/user/auth/login", {}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto b = body_of(r);
    if (c.message) {
      EXPECT_EQ(b["message"], c.message);
      EXPECT_FALSE(b.contains("access_token"));
    } else {
      EXPECT_TRUE(b["access_token"].is_string());
      EXPECT_TRUE(b["refresh_token"].is_string());
      EXPECT_NE(b["access_token"], b["refresh_token"]);
    }
  }
}

TEST_F(RestApiTest, AccessTokensExpireAfterTheirLifetime) {
  auto [access, refresh] = sign_in();
  EXPECT_EQ(call("GET", "/user/profile", access).status, 200u);
  // With a lifetime of 60 seconds the token still works at second 59. One second later, at exactly
  // 60, it is refused, so the end of the lifetime is already outside it.
  now += 59s;
  EXPECT_EQ(call("GET", "/user/profile", access).status, 200u);
  EXPECT_TRUE(api->validate_access_token(access));
  now += 1s;
  auto r = call("GET", "/user/profile", access);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(body_of(r)["message"], "Invalid or expired access token");
  EXPECT_FALSE(api->validate_access_token(access));
  // The refresh token lives longer and still buys a new pair.
  r = call("POST", "/user/auth/refresh", {}, json{{"refresh_token", refresh}}.dump());
  EXPECT_EQ(r.status, 200u);
}

TEST_F(RestApiTest, AnAccessTokenCanBeMadeToRunOutEarly) {
  auto [access, refresh] = sign_in();
  EXPECT_TRUE(api->expire_access_token(access));
  EXPECT_EQ(call("GET", "/user/profile", access).status, 401u);
  // The return value tells whether a live token was ended: the first call gave true, and this
  // repeat finds nothing left to expire.
  EXPECT_FALSE(api->expire_access_token(access));
  EXPECT_FALSE(api->expire_access_token("soak-access")) << "fixed tokens never run out";
  // Like a token that ran out by itself: its refresh token still buys a new pair.
  EXPECT_EQ(call("POST", "/user/auth/refresh", {}, json{{"refresh_token", refresh}}.dump()).status,
            200u);
}

TEST_F(RestApiTest, RefreshRotatesThePairUnderData) {
  auto [access, refresh] = sign_in();
  auto r = call("POST", "/user/auth/refresh", {}, json{{"refresh_token", refresh}}.dump());
  ASSERT_EQ(r.status, 200u);
  auto b = body_of(r);
  // Sign-in puts the tokens at the top level, refresh puts them under "data". Clients read the two
  // answers differently, so neither shape may drift towards the other.
  EXPECT_FALSE(b.contains("access_token")) << "the refreshed pair lies under data only";
  auto new_access = b["data"]["access_token"].get<std::string>();
  auto new_refresh = b["data"]["refresh_token"].get<std::string>();
  EXPECT_NE(new_access, access);
  EXPECT_NE(new_refresh, refresh);
  EXPECT_EQ(call("GET", "/user/profile", new_access).status, 200u);
  // A refresh token buys one pair only.
  r = call("POST", "/user/auth/refresh", {}, json{{"refresh_token", refresh}}.dump());
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(body_of(r)["message"], "Invalid or expired refresh token");
  // The old access token keeps its own lifetime, so requests in flight with it succeed.
  EXPECT_EQ(call("GET", "/user/profile", access).status, 200u);
  // The new refresh token was issued at second 0 and lives 600 seconds, so ten minutes lands
  // exactly on its end and it must already be refused.
  now += 10min;
  r = call("POST", "/user/auth/refresh", {}, json{{"refresh_token", new_refresh}}.dump());
  EXPECT_EQ(r.status, 401u) << "refresh tokens expire too";
  // A body without the field is a malformed request and gets 400; the 401 above is for a token
  // that was given but is no longer good.
  EXPECT_EQ(call("POST", "/user/auth/refresh", {}, "{}").status, 400u);
}

TEST_F(RestApiTest, SignOutRevokesTheSession) {
  auto [access, refresh] = sign_in();
  // A second session of the same user, opened before the sign-out, shows at the end that revoking
  // works by session and not by user.
  auto [other_access, other_refresh] = sign_in();
  EXPECT_EQ(call("POST", "/user/auth/logout", access).status, 200u);
  EXPECT_EQ(call("GET", "/user/profile", access).status, 401u);
  EXPECT_EQ(call("POST", "/user/auth/refresh", {}, json{{"refresh_token", refresh}}.dump()).status,
            401u);
  // The token was revoked by the first sign-out, so repeating it is refused like a request with no
  // token at all.
  EXPECT_EQ(call("POST", "/user/auth/logout", access).status, 401u);
  EXPECT_EQ(call("POST", "/user/auth/logout").status, 401u);
  // Another session of the same user is untouched.
  EXPECT_EQ(call("GET", "/user/profile", other_access).status, 200u);
}

TEST_F(RestApiTest, FixedTokensNeverExpireAndSurviveARestart) {
  // A year is far beyond both configured lifetimes, so only tokens exempt from expiry can still
  // work.
  now += 24h * 365;
  api = make_api();  // a restarted service knows nothing but its settings
  EXPECT_EQ(call("GET", "/user/profile", "soak-access").status, 200u);
  auto owner = api->validate_authorization("Bearer soak-access");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->username, "free");
  auto r = call("POST", "/user/auth/refresh", {}, R"({"refresh_token":"soak-refresh"})");
  ASSERT_EQ(r.status, 200u);
  EXPECT_TRUE(body_of(r)["data"]["access_token"].is_string());
  // Signing out with a fixed token does not revoke it.
  EXPECT_EQ(call("POST", "/user/auth/logout", "soak-access").status, 200u);
  EXPECT_EQ(call("GET", "/user/profile", "soak-access").status, 200u);
  // The same fixed refresh token was already used above and works again, unlike an issued one,
  // which buys a single pair.
  EXPECT_EQ(call("POST", "/user/auth/refresh", {}, R"({"refresh_token":"soak-refresh"})").status,
            200u);
}

TEST_F(RestApiTest, ValidatesBearerHeadersForTheRelay) {
  auto [access, refresh] = sign_in();
  struct Case {
    std::string header;
    bool valid;
  };
  // The scheme name is accepted in either case, but it must be there and must be Bearer. A refresh
  // token is refused although it belongs to a live session, so the two kinds can't stand in for
  // each other.
  const Case cases[] = {
      {"Bearer " + access, true},
      {"bearer " + access, true},
      {"Bearer " + refresh, false},
      {"Basic " + access, false},
      {access, false},
      {"Bearer ", false},
      {"Bearer unknown", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto owner = api->validate_authorization(c.header);
    EXPECT_EQ(owner.has_value(), c.valid);
    if (owner) {
      EXPECT_EQ(owner->uuid, kDemo);
    }
  }
}

TEST_F(RestApiTest, ProfileCarriesTheFieldsThePageReads) {
  auto [access, refresh] = sign_in();
  auto r = call("GET", "/user/profile", access);
  ASSERT_EQ(r.status, 200u);
  // Compares the whole body, so an additional field, such as one carried over from the settings by
  // mistake, fails the test as surely as a missing one.
  EXPECT_EQ(body_of(r), json::parse(R"({"data":{"uuid":"0b9a3c1e-5d2f-4e8a-9c71-2f4d6b8a0e11",
      "username":"demo","email":"demo@sorvel.dev","picture_url":"http://localhost/p.png",
      "subscription":{"status":"active"}}})"));
}

// The token is checked before the rest of the request: "{}" lacks the required fields and the
// DELETE targets name entries that don't exist, yet the answer has to be 401 and not 400 or 404.
TEST_F(RestApiTest, EveryAccountEndpointNeedsAValidToken) {
  const std::pair<const char*, const char*> endpoints[] = {
      {"GET", "/user/profile"},
      {"GET", "/user/obs-agent/whitelist"},
      {"POST", "/user/obs-agent/whitelist"},
      {"DELETE", "/user/obs-agent/whitelist/5c1f7a2b-8e3d-4b6a-a0f9-1d2e3c4b5a61"},
      {"GET", "/user/profile/streaming/targets"},
      {"POST", "/user/profile/streaming/target"},
      {"DELETE", "/user/profile/streaming/target/x"},
  };
  for (auto [method, target] : endpoints) {
    SCOPED_TRACE(target);
    for (std::string token : {"", "not-a-token"}) {
      // method is a const char*, so the std::string on the other side is what makes this compare
      // the text and not two pointers.
      auto r = call(method, target, token, method == std::string("POST") ? "{}" : "");
      EXPECT_EQ(r.status, 401u);
      EXPECT_EQ(body_of(r)["message"], "Invalid or expired access token");
    }
  }
}

TEST_F(RestApiTest, WhitelistAddsListsAndRemovesUsers) {
  auto [access, refresh] = sign_in();
  // Fetches the list through the API on every call, so each use sees the state at that moment.
  auto list = [&] { return body_of(call("GET", "/user/obs-agent/whitelist", access))["data"]; };
  EXPECT_EQ(list(), json::array());

  struct Step {
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    const char* message;
  };
  const std::string w = "/user/obs-agent/whitelist";
  // The steps build on each other. The first adds alice and gets 201; the second finds her there
  // and gets 200. The remaining ones are refused and must leave the list as it is, which the
  // comparison after the loop confirms with its single entry.
  const Step steps[] = {
      {"POST", w, json{{"user_id", kAlice}}.dump(), 201, nullptr},
      {"POST", w, json{{"user_id", kAlice}}.dump(), 200, nullptr},  // already there: one entry
      {"POST", w, R"({"user_id":"no-such-user"})", 404, "User not found"},
      {"POST", w, json{{"user_id", kDemo}}.dump(), 400, "You cannot add yourself"},
      {"POST", w, "{}", 400, "user_id is required"},
      {"DELETE", w + "/no-such-user", "", 404, "User is not on the whitelist"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.body);
    auto r = call(s.method, s.target, access, s.body);
    EXPECT_EQ(r.status, s.status);
    if (s.message) {
      EXPECT_EQ(body_of(r)["message"], s.message);
    }
  }
  EXPECT_EQ(list(),
            json::parse(R"([{"uuid":"5c1f7a2b-8e3d-4b6a-a0f9-1d2e3c4b5a61","username":"alice"}])"));

  // Each user has a list of their own.
  auto [free_access, free_refresh] = sign_in("free@sorvel.dev", "free-password");
  EXPECT_EQ(body_of(call("GET", w, free_access))["data"], json::array());

  // Alice was added by the first step, so this removal meets an existing entry and empties the
  // list again.
  EXPECT_EQ(call("DELETE", w + "/" + kAlice, access).status, 200u);
  EXPECT_EQ(list(), json::array());
}

TEST_F(RestApiTest, SearchFindsUsersByPartOfTheirName) {
  // Returns the names in the order of the answer, so the comparisons below check the order as well
  // as the matches.
  auto search = [&](const std::string& value) {
    json filter{{"field", "username"}, {"mode", "like"}, {"value", value}};
    // json::array makes the list explicit; bare braces around a single json value can be taken as
    // a copy of that value, which would lose the array.
    json body{{"filters", json::array({filter})}};
    auto r = call("POST", "/user/public/search", {}, body.dump());
    EXPECT_EQ(r.status, 200u);
    std::vector<std::string> names;
    // Keeps a copy of the array for the loop. Looping straight over body_of(r)["data"] would leave
    // a reference into a temporary that is already gone.
    auto found = body_of(r)["data"];
    for (const auto& u : found) {
      EXPECT_TRUE(u["uuid"].is_string());
      names.push_back(u["username"].get<std::string>());
    }
    return names;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(search("al"), V{"alice"});
  EXPECT_EQ(search("BO"), V{"bob"});
  // "demo", "bob" and "carol" contain an "o", "alice" and "free" don't, and the matches come in
  // the order of the settings.
  EXPECT_EQ(search("o"), (V{"demo", "bob", "carol"}));
  EXPECT_EQ(search("zzz"), V{});

  // In turn: no filters, filters that are not an array, a field other than username, and a mode
  // other than "like". Each is refused with 400 instead of giving an empty result.
  for (const char* bad :
       {"{}", R"({"filters":{}})", R"({"filters":[{"field":"email","mode":"like","value":"a"}]})",
        R"({"filters":[{"field":"username","mode":"eq","value":"a"}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("POST", "/user/public/search", {}, bad).status, 400u);
  }
}

TEST_F(RestApiTest, StreamingTargetsFollowThePlanLimit) {
  auto [access, refresh] = sign_in();
  const std::string add = "/user/profile/streaming/target";
  auto target = [](const char* platform, const char* key, const char* custom = "") {
    return json{{"streaming_platform", platform}, {"stream_key", key}, {"custom_base_url", custom}}
        .dump();
  };
  struct Step {
    std::string body;
    unsigned status;
    const char* message;
  };
  // " Twitch " is stored trimmed and in lower case, so the later "twitch" collides with it and
  // gets 409. A key of blanks trims to nothing and counts as missing. The two refused "kick"
  // requests leave nothing behind, so the valid third one gets 201. Twitch, kick and youtube then
  // fill the three places of an active plan, and facebook gets 403.
  const Step steps[] = {
      {target(" Twitch ", " live_123 "), 201, nullptr},
      {target("twitch", "other"), 409, "A streaming target for this platform exists"},
      {target("", "k"), 400, "streaming_platform is required"},
      {target("kick", "  "), 400, "stream_key is required"},
      {target("kick", "k", "http://example.test/live"), 400,
       "custom_base_url must start with rtmp:// or rtmps://"},
      {target("kick", "k", "rtmps://ingest.example.test/live"), 201, nullptr},
      {target("youtube", "y"), 201, nullptr},
      {target("facebook", "f"), 403, "Streaming target limit reached for your plan"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    auto r = call("POST", add, access, s.body);
    EXPECT_EQ(r.status, s.status);
    if (s.message) {
      EXPECT_EQ(body_of(r)["message"], s.message);
    }
  }
  auto list = body_of(call("GET", "/user/profile/streaming/targets", access))["data"];
  // ASSERT stops the test here if entries are missing, since indexing a non-const json array past
  // its end would fill it up with nulls instead of failing.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "twitch");
  EXPECT_EQ(list[0]["stream_key"], "live_123");
  EXPECT_EQ(list[1]["custom_base_url"], "rtmps://ingest.example.test/live");

  auto uuid = list[0]["uuid"].get<std::string>();
  EXPECT_EQ(call("DELETE", add + "/" + uuid, access).status, 200u);
  // Deleting the same target again finds nothing and gets 404, so the first call really removed
  // it.
  EXPECT_EQ(call("DELETE", add + "/" + uuid, access).status, 404u);
  EXPECT_EQ(body_of(call("GET", "/user/profile/streaming/targets", access))["data"].size(), 2u);

  // Without an active subscription the plan allows one target.
  auto [free_access, free_refresh] = sign_in("free@sorvel.dev", "free-password");
  // demo still has a "kick" target at this point; 201 here and not 409 shows that platforms are
  // unique within one user only.
  EXPECT_EQ(call("POST", add, free_access, target("kick", "k")).status, 201u);
  EXPECT_EQ(call("POST", add, free_access, target("twitch", "t")).status, 403u);
}

TEST_F(RestApiTest, AnswersPreflightsForLocalDevelopmentOriginsOnly) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // The host has to match as a whole, so a local name that merely begins a longer one is refused,
  // with or without a port in between. The port may be left out, but a colon with no digits after
  // it is not accepted.
  const Case cases[] = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1:4173", true},
      {"http://localhost", true},
      {"http://[::1]:3000", true},
      {"http://localhost.evil.test", false},
      {"http://localhost:5173.evil.test", false},
      {"https://evil.test", false},
      {"http://127.0.0.1:", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    RestRequest preflight{"OPTIONS",
                          "/user/profile",
                          {{"Origin", c.origin},
                           {"Access-Control-Request-Method", "GET"},
                           {"Access-Control-Request-Headers", "authorization"}},
                          ""};
    auto r = api->handle(preflight);
    if (c.allowed) {
      EXPECT_EQ(r.status, 204u);
      // The answer repeats the exact origin of the request, not a wildcard.
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
      EXPECT_NE(r.header("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
      EXPECT_NE(r.header("Access-Control-Allow-Methods").find("DELETE"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 403u);
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
    }
    // The real request carries the origin permission too, also on an error answer.
    auto real = call("GET", "/user/profile", "bad-token", {}, c.origin);
    EXPECT_EQ(real.status, 401u);
    // A refused origin still gets the normal 401 here; only the permission header is left out, and
    // it is the browser that then withholds the answer from the page.
    EXPECT_EQ(real.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
  }
}

TEST_F(RestApiTest, RoutesOnlyItsOwnPaths) {
  // The relay path shares the /user prefix but isn't a REST path, so a prefix check alone wouldn't
  // do. A whitelist path takes one segment after it, not two, and a query string plays no part in
  // the match.
  EXPECT_FALSE(is_rest_path("/user/obs-agent/relay"));
  EXPECT_FALSE(is_rest_path("/dev/obs"));
  EXPECT_FALSE(is_rest_path("/user/obs-agent/whitelist/a/b"));
  EXPECT_TRUE(is_rest_path("/user/profile?x=1"));
  EXPECT_TRUE(is_rest_path("/user/obs-agent/whitelist/abc"));

  // No token is sent, so an unknown path is answered with 404 before any question of signing in.
  EXPECT_EQ(call("GET", "/nowhere").status, 404u);
  auto [access, refresh] = sign_in();
  EXPECT_EQ(call("GET", "/user/profile?fresh=1", access).status, 200u);
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  // The whitelist path without an id doesn't offer DELETE, because that method belongs to the path
  // with an id. "GE" makes sure that methods are compared whole: a search for it inside "GET,
  // POST" would succeed.
  const Case cases[] = {
      {"GET", "/user/auth/login", "POST"},
      {"PUT", "/user/obs-agent/whitelist", "GET, POST"},
      {"GE", "/user/obs-agent/whitelist", "GET, POST"},
      {"POST", "/user/profile", "GET"},
      {"GET", "/user/profile/streaming/target/abc", "DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Sent with a valid token, so that a 401 can't take the place of the expected 405.
    auto r = call(c.method, c.target, access);
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.header("Allow"), c.allow);
  }
}

}  // namespace
}  // namespace sorvel::dev
