/*
 * Follows a sign-in link from its text to a signed-in state. parse_auth_link turns the text into
 * tokens, and SignInLinks holds the newest valid link under an id while its account is checked,
 * until it is taken, dropped, replaced or five minutes old. apply_auth_link then stores the tokens
 * at once and leaves the relay command, the window and the event to an executor. The tests
 * therefore run the io_context before they look at those results. Expiry is tested with a clock
 * that the test moves by hand.
 */
#include "core/auth_link.hpp"
#include "support/memory_credential_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>
#include <filesystem>
#include <future>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// An empty expected value means the text is refused. That differs from AuthLink{"", nullopt},
// which is an accepted link whose token is empty.
struct LinkCase {
  const char* url;
  std::optional<AuthLink> expected;
};

TEST(AuthLink, ParsesOnlySorvelAuthLinksWithAToken) {
  const LinkCase cases[] = {
      {"sorvel://auth?token=abc&refresh_token=def", AuthLink{"abc", "def"}},
      {"sorvel://auth?token=abc", AuthLink{"abc", std::nullopt}},
      {"sorvel://auth/?token=abc", AuthLink{"abc", std::nullopt}},
      {"SORVEL://auth?token=abc", AuthLink{"abc", std::nullopt}},
      {"SorVel://auth?token=abc", AuthLink{"abc", std::nullopt}},
      {"sorvel://AUTH?token=abc", std::nullopt},
      {"sorvel://Auth?token=abc", std::nullopt},
      {"sorvel://other?token=abc", std::nullopt},
      {"sorvel://auth.example?token=abc", std::nullopt},
      {"sorvel:auth?token=abc", std::nullopt},
      {"sorvel:///auth?token=abc", std::nullopt},
      {"https://auth?token=abc", std::nullopt},
      {"sorvelx://auth?token=abc", std::nullopt},
      {"sorvel://auth?refresh_token=def", std::nullopt},
      {"sorvel://auth", std::nullopt},
      {"sorvel://auth?tokenx=abc", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      // An empty token is a token.
      {"sorvel://auth?token=", AuthLink{"", std::nullopt}},
      {"sorvel://auth?token", AuthLink{"", std::nullopt}},
      // Form decoding: percent escapes and "+" both become the characters they stand for.
      {"sorvel://auth?token=a%20b+c&refresh_token=x%2By%3D%26", AuthLink{"a b c", "x+y=&"}},
      {"sorvel://auth?token=%C3%A9", AuthLink{"\xC3\xA9", std::nullopt}},
      {"sorvel://auth?to%6Ben=abc", AuthLink{"abc", std::nullopt}},
      // The first pair of each name counts.
      {"sorvel://auth?token=one&token=two&refresh_token=r1&refresh_token=r2",
       AuthLink{"one", "r1"}},
      {"sorvel://auth?x=1&refresh_token=r&token=t#frag", AuthLink{"t", "r"}},
      // Values that cannot be tokens: control characters, broken UTF-8.
      {"sorvel://auth?token=a%0D%0Ab", std::nullopt},
      {"sorvel://auth?token=ok&refresh_token=%00", std::nullopt},
      {"sorvel://auth?token=%FF", std::nullopt},
      {"sorvel://auth?token=%C3", std::nullopt},
      {"sorvel://auth?token=%ED%A0%80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_auth_link(c.url), c.expected) << c.url;
}

// A clock that stands still until a test changes now, so that five minutes pass without waiting.
struct FakeClock {
  SignInLinks::Clock::time_point now{};
  SignInLinks::Now fn() {
    // The function reads now through this at each call, so later changes are seen. The FakeClock
    // must stay in place and outlive the SignInLinks that holds the function; here it is declared
    // first and so destroyed last.
    return [this] { return now; };
  }
};

TEST(SignInLinks, KeepsTheNewestValidLinkForFiveMinutes) {
  FakeClock clock;
  SignInLinks links(clock.fn());
  EXPECT_FALSE(links.has_pending());
  EXPECT_FALSE(links.offer("https://evil.example/?token=x"));
  EXPECT_FALSE(links.has_pending());

  EXPECT_TRUE(links.offer("sorvel://auth?token=first"));
  clock.now += 4min;
  EXPECT_TRUE(links.offer("sorvel://auth?token=second"));
  EXPECT_FALSE(links.offer("sorvel://elsewhere?token=third"));  // does not touch the pending one
  // The time is now 8:59. The first link would have expired at 5:00, but the second came at 4:00
  // and is 4:59 old, one second short of the limit.
  clock.now += 4min + 59s;
  EXPECT_TRUE(links.has_pending());  // the newer link's five minutes count
  EXPECT_EQ(links.take(), (AuthLink{"second", std::nullopt}));
  EXPECT_FALSE(links.has_pending());
  EXPECT_EQ(links.take(), std::nullopt);

  EXPECT_TRUE(links.offer("sorvel://auth?token=late"));
  // A link aged exactly five minutes is already expired: the limit itself is outside the valid
  // time.
  clock.now += 5min;
  EXPECT_FALSE(links.has_pending());
  EXPECT_EQ(links.take(), std::nullopt);

  EXPECT_TRUE(links.offer("sorvel://auth?token=dropped"));
  // Without an id, drop() tells whether there was a link to drop, so the second call gives false.
  EXPECT_TRUE(links.drop());
  EXPECT_FALSE(links.drop());
  EXPECT_EQ(links.take(), std::nullopt);
}

// Whose link it is: asked of the profile before the user is, and kept with the pending link
// only while that link is the pending one.
TEST(SignInLinks, KeepTheAccountCheckOfThePendingLinkOnly) {
  FakeClock clock;
  SignInLinks links(clock.fn());
  // A LinkCheck with an account is a check that found whose link it is. LinkCheck{} is also a
  // finished check, one without an account, and must not be confused with the nullopt that
  // checked() gives before any result is in.
  const LinkCheck ann{LinkAccount{"ann", "ann@x.test"}};
  auto first = links.offer("sorvel://auth?token=first");
  ASSERT_TRUE(first);
  EXPECT_EQ(links.checked(), std::nullopt);  // not asked yet
  auto second = links.offer("sorvel://auth?token=second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(links.set_check(*first, ann)) << "the replaced link's check comes too late";
  EXPECT_EQ(links.checked(), std::nullopt);
  // The empty result is stored as a real one: checked() changes from nullopt to LinkCheck{}, and
  // the later result for ann cannot overwrite it. The link stays pending throughout.
  EXPECT_TRUE(links.set_check(*second, LinkCheck{}));
  EXPECT_FALSE(links.set_check(*second, ann)) << "checked once";
  EXPECT_EQ(links.checked(), LinkCheck{});
  EXPECT_TRUE(links.has_pending());

  // A new link starts unchecked; taking, dropping and expiring forget the check.
  auto third = links.offer("sorvel://auth?token=third");
  ASSERT_TRUE(third);
  EXPECT_EQ(links.checked(), std::nullopt);
  EXPECT_TRUE(links.set_check(*third, ann));
  EXPECT_EQ(links.checked(), ann);
  ASSERT_TRUE(links.take());
  EXPECT_EQ(links.checked(), std::nullopt);
  auto late = links.offer("sorvel://auth?token=late");
  clock.now += 5min;
  // The link was not replaced, yet its check is refused, because its five minutes ran out before
  // the result came.
  EXPECT_FALSE(links.set_check(*late, ann));
  EXPECT_EQ(links.checked(), std::nullopt);
}

// The question and its answer name the same link: the same link opened twice is two links, and
// an answer about an older one never takes the newer.
TEST(SignInLinks, AnAnswerTakesOnlyTheLinkItNames) {
  FakeClock clock;
  SignInLinks links(clock.fn());
  // With an id, take gives either the link or an error text. drop with an id gives just the error
  // text, and nullopt means that the link was dropped.
  EXPECT_EQ(links.take(1).error(), "No pending sign-in link");
  EXPECT_EQ(links.drop(1), "No pending sign-in link");
  auto first = links.offer("sorvel://auth?token=same");
  auto second = links.offer("sorvel://auth?token=same");
  ASSERT_TRUE(first && second);
  // The id, not the token, tells two links apart. Comparing tokens would let an answer about the
  // first link act on the second.
  EXPECT_NE(first->id, second->id);
  EXPECT_FALSE(links.set_check(*first, LinkCheck{})) << "same token, older link";
  ASSERT_TRUE(links.set_check(*second, LinkCheck{LinkAccount{"bo", "bo@x.test"}}));
  // The id comes together with the check, so the question put to the user can name the exact link
  // that the answer must carry back.
  EXPECT_EQ(links.checked_with_id()->first, second->id);

  EXPECT_EQ(links.take(first->id).error(), "This sign-in link was replaced by a newer one");
  EXPECT_EQ(links.drop(first->id), "This sign-in link was replaced by a newer one");
  EXPECT_TRUE(links.has_pending()) << "the newer link still waits";
  auto taken = links.take(second->id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.value(), (AuthLink{"same", std::nullopt}));
  EXPECT_EQ(links.take(second->id).error(), "No pending sign-in link");

  // A link whose token the service refused cannot sign in: it can only be dismissed.
  auto refused = links.offer("sorvel://auth?token=refused");
  // The second member marks the token as refused by the service, as opposed to an account that is
  // merely unknown. The take below fails without using up the link, so it stays pending until it
  // is dropped.
  ASSERT_TRUE(links.set_check(*refused, LinkCheck{std::nullopt, true}));
  EXPECT_EQ(links.take(refused->id).error(),
            "The service refused this sign-in link: it cannot sign in");
  EXPECT_TRUE(links.has_pending());
  EXPECT_EQ(links.drop(refused->id), std::nullopt);
  EXPECT_FALSE(links.has_pending());
}

// A flood of links costs a few account checks: never more than kMaxChecks at once, the newest
// link is the one checked next, and no link is checked twice.
TEST(SignInLinks, AFloodOfLinksIsCheckedAFewAtATime) {
  SignInLinks links;
  std::vector<OfferedLink> started;
  // Calls next_check until it gives nothing. That happens when the permitted number of checks is
  // running, or when the newest link has been checked or is being checked already.
  const auto start_checks = [&] {
    while (auto next = links.next_check()) started.push_back(*next);
  };
  for (int i = 0; i < 1000; ++i) {
    links.offer("sorvel://auth?token=t" + std::to_string(i));
    start_checks();
  }
  // t0 and t1 each got a check as they arrived and filled both places. The links t2 to t999 came
  // while these were running, so none of them started one.
  ASSERT_EQ(started.size(), static_cast<std::size_t>(SignInLinks::kMaxChecks));
  EXPECT_EQ(started[0].link.token, "t0");
  EXPECT_EQ(started[1].link.token, "t1");

  // The first check ends (too late for its link): the newest link is checked now, once.
  links.end_check();
  // t0 is no longer the pending link, so its result is thrown away; its ended check has still
  // freed a place for t999.
  EXPECT_FALSE(links.set_check(started[0], LinkCheck{}));
  start_checks();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].link.token, "t999");
  // end_check takes no id; it just gives back one place. Here it stands for the end of t1's check,
  // which leaves the one for t999 running.
  links.end_check();
  start_checks();
  EXPECT_EQ(started.size(), 3u) << "the newest link's check is under way already";
  // The place is freed before the result is stored, and the result must still be accepted in that
  // order.
  links.end_check();
  EXPECT_TRUE(links.set_check(started[2], LinkCheck{}));
  start_checks();
  EXPECT_EQ(started.size(), 3u) << "checked links are not checked again";
}

TEST(SignInLinks, TheQuestionNamesItsLinkAndWhyTheAccountIsUnknown) {
  // The expected texts list the keys alphabetically, as nlohmann::json sorts object keys when it
  // dumps them. "problem" appears when there is no account: "refused" if the flag is set,
  // "unreachable" otherwise.
  EXPECT_EQ(link_check_json(LinkCheck{LinkAccount{"ann", "ann@x.test"}}, 7).dump(),
            R"({"account":{"email":"ann@x.test","username":"ann"},"id":7})");
  EXPECT_EQ(link_check_json(LinkCheck{std::nullopt, true}, 8).dump(),
            R"({"account":null,"id":8,"problem":"refused"})");
  EXPECT_EQ(link_check_json(LinkCheck{}, 9).dump(),
            R"({"account":null,"id":9,"problem":"unreachable"})");
}

TEST(SignInLinks, TheAccountIsReadFromTheProfileAsThePageReadsIt) {
  struct Case {
    const char* body;
    std::optional<LinkAccount> account;
  };
  // One character over the limit; cut by one further down, it sits exactly on the limit and must
  // be accepted.
  const std::string long_name(kMaxAccountText + 1, 'n');
  // If "data" is an object, the account is read from it alone: the case with "dee" fails for lack
  // of an email, even though the outer level has both fields. If "data" is something else, such as
  // a text, the outer level is used. The expected "evil" is a separate literal because its "e" is
  // a hex digit and would otherwise be read as part of the escape \xae.
  const Case cases[] = {
      {R"({"data":{"username":"ann","email":"ann@x.test","picture_url":null}})",
       LinkAccount{"ann", "ann@x.test"}},
      {R"({"username":"bo","email":"bo@x.test"})", LinkAccount{"bo", "bo@x.test"}},
      {R"({"data":"text","username":"cy","email":"cy@x.test"})", LinkAccount{"cy", "cy@x.test"}},
      {R"({"data":{"username":"dee"},"username":"x","email":"x@x.test"})", std::nullopt},
      {R"({"username":"","email":"e@x.test"})", std::nullopt},
      {R"({"username":7,"email":"e@x.test"})", std::nullopt},
      {R"({"username":"a\u0000b","email":"e@x.test"})", std::nullopt},
      // Bidirectional controls are text: the page isolates the name when it shows it.
      {R"({"username":"\u202eevil","email":"e@x.test"})", LinkAccount{"\xe2\x80\xae"
                                                                      "evil",
                                                                      "e@x.test"}},
      {R"({"username":"a\u0085b","email":"e@x.test"})", std::nullopt},  // a C1 control
      {R"(["ann","ann@x.test"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_link_account(nlohmann::json::parse(c.body)), c.account) << c.body;
  }
  auto too_long = nlohmann::json{{"username", long_name}, {"email", "e@x.test"}};
  EXPECT_EQ(read_link_account(too_long), std::nullopt);
  too_long["username"] = long_name.substr(1);
  EXPECT_TRUE(read_link_account(too_long));
}

// Keeps the emitted events in order, so that a test can check their number, names and exact
// payloads.
class RecordingEvents final : public EventEmitter {
 public:
  void emit_ordered(std::string_view name, const EventPayload& payload) override {
    std::lock_guard lock(mutex);
    // The payload is turned into text right away, so what is compared later is its state at the
    // time of the call.
    events.emplace_back(std::string(name), payload.dump());
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// A link without a refresh token clears the stored one: it may belong to the previous account.
TEST(SignInLinks, AcceptingStoresTheTokensThenConnectsShowsAndAnnounces) {
  namespace fs = std::filesystem;
  // refresh_after is the refresh token expected once the link is applied. Empty means that the old
  // one must be gone.
  struct Case {
    const char* link;
    const char* refresh_after;
  };
  const Case cases[] = {
      {"sorvel://auth?token=new+token", ""},
      {"sorvel://auth?token=new+token&refresh_token=new-refresh", "new-refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // The process id keeps test processes that run at the same time apart. The directory is
    // removed first in case an earlier process with the same id left its files behind.
    auto dir = fs::temp_directory_path() / ("sorvel-link-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto creds = std::make_shared<test::MemoryCredentialStore>();
    auto store = SettingsStore::open(dir / "settings.json", creds);
    {
      // The block ends the lock before apply_auth_link works on the same store. The old refresh
      // token is put in so that clearing it can be seen.
      auto s = store->lock();
      s->sorvelBackendUrl = "ws://localhost:8080";
      s->refreshToken = "old-refresh";
      s->apiKey = "k";
    }
    asio::io_context ioc;
    auto [tx, rx] = make_channel<RelayCommand>();
    auto events = std::make_shared<RecordingEvents>();
    std::vector<std::string> order;
    // Records how many events had been sent when the window was shown. "show:0" therefore proves
    // that it came before the settings-updated event.
    auto show = [&] { order.push_back("show:" + std::to_string(events->events.size())); };

    auto link = parse_auth_link(c.link);
    ASSERT_TRUE(link);
    // nullopt means that the settings were saved without an error. The follow-up is waiting in ioc
    // and has not run, which is why the event list is still empty below.
    EXPECT_EQ(apply_auth_link(
                  *link, SignInTargets{store, tx, events, show, ioc.get_executor(), std::nullopt}),
              std::nullopt);
    // Stored and saved before the follow-up runs.
    EXPECT_EQ(creds->entries().at("accessToken"), "new token");
    // A credential store without the entry and one with an empty entry both count as cleared.
    EXPECT_EQ(creds->entries().contains("refreshToken") ? creds->entries().at("refreshToken") : "",
              c.refresh_after);
    EXPECT_EQ(store->snapshot().refreshToken, c.refresh_after);
    EXPECT_TRUE(fs::exists(dir / "settings.json"));
    EXPECT_TRUE(events->events.empty());

    // run_for returns as soon as no work is left, so 20 seconds is a limit for a hang and not the
    // usual duration.
    ioc.run_for(20s);
    auto item = rx.try_receive();
    ASSERT_TRUE(item.item);
    auto* connect = std::get_if<relay_cmd::Connect>(&*item.item);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->url, "ws://localhost:8080");
    EXPECT_EQ(connect->token, "new token");
    EXPECT_EQ(connect->api_key, "k");
    EXPECT_EQ(order, std::vector<std::string>{"show:0"});
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(events->events[0].first, "settings-updated");
    // The full text is compared, including the order of the keys. The api key "k" went out with
    // the relay command above but must not appear in this event.
    EXPECT_EQ(events->events[0].second,
              "{\"obsHost\":\"localhost\",\"obsPort\":4455,\"obsPassword\":\"\","
              "\"sorvelBackendUrl\":\"ws://localhost:8080\",\"accessToken\":\"new token\","
              "\"refreshToken\":\"" +
                  std::string(c.refresh_after) + "\",\"launchOnStartup\":false}");
    fs::remove_all(dir);
  }
}

// An accepted link brings OBS back after the relay, as a login does, when the user wants it.
TEST(SignInLinks, AnAcceptedLinkBringsObsBackWhenWanted) {
  for (bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "wanted" : "not wanted");
    // /dev/null is not a directory, so no file can be created below it and nothing is left on
    // disk. The settings live in memory for this test.
    auto store = std::make_shared<SettingsStore>("/dev/null/settings.json",
                                                 std::make_shared<test::MemoryCredentialStore>(),
                                                 LoadedSettings{});
    {
      auto s = store->lock();
      s->obsHost = "127.0.0.1";
      s->obsPort = 4455;
    }
    asio::io_context ioc;
    auto [tx, rx] = make_channel<RelayCommand>();
    auto [obs_tx, obs_rx] = make_channel<ObsCommand>();
    auto flags = std::make_shared<StatusFlags>();
    // This flag alone differs between the two rounds, so it decides whether OBS gets a command.
    flags->obs_wanted = wanted;
    // The null in place of the show function is allowed: the follow-up goes on without showing a
    // window.
    SignInTargets targets{store,
                          tx,
                          std::make_shared<RecordingEvents>(),
                          nullptr,
                          ioc.get_executor(),
                          ObsRejoin{obs_tx, flags}};
    apply_auth_link(AuthLink{"t", "r"}, targets);
    ioc.run_for(20s);
    // The relay gets its command in both rounds, whether OBS is wanted or not.
    EXPECT_TRUE(rx.try_receive().item);
    auto polled = obs_rx.try_receive();
    ASSERT_EQ(polled.item.has_value(), wanted);
    if (!wanted) continue;
    auto* connect = std::get_if<obs_cmd::Connect>(&*polled.item);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->host, "127.0.0.1");
    EXPECT_EQ(connect->port, 4455);
  }
}

TEST(SignInLinks, AGoneRelayClientDoesNotStopTheFollowUp) {
  auto store = std::make_shared<SettingsStore>(
      "/dev/null/settings.json", std::make_shared<test::MemoryCredentialStore>(), LoadedSettings{});
  asio::io_context ioc;
  // The block below moves rx into a local that ends at once. That destroys the receiver, so the
  // relay command can no longer be delivered.
  auto [tx, rx] = make_channel<RelayCommand>();
  { auto gone = std::move(rx); }
  auto events = std::make_shared<RecordingEvents>();
  // The file cannot be written there: the follow-up runs all the same.
  EXPECT_NE(apply_auth_link(AuthLink{"t", "r"}, SignInTargets{store, tx, events, nullptr,
                                                              ioc.get_executor(), std::nullopt}),
            std::nullopt);
  ioc.run_for(20s);
  ASSERT_EQ(events->events.size(), 1u);
  // The new token is in effect in memory even though saving it to the file failed.
  EXPECT_EQ(store->snapshot().refreshToken, "r");
}

}  // namespace
}  // namespace sorvel
