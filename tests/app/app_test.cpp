#include "app/agent.hpp"
#include "app/session_notice.hpp"
#include "net/server.hpp"
#include "support/agent_call.hpp"
#include "support/async_test.hpp"
#include "support/memory_credential_store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

namespace sorvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kApiKey = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";

json settings_json(std::string host, std::string token) {
  return {{"obsHost", host},         {"obsPort", 4455},
          {"obsPassword", "pw"},     {"sorvelBackendUrl", "ws://localhost:8080"},
          {"accessToken", token},    {"refreshToken", "r"},
          {"launchOnStartup", false}};
}

// The service's profile endpoint for sign-in links: the token names the account, and a token
// beginning with "expired" is refused. Each answer may be held back a while.
class ProfileService {
 public:
  explicit ProfileService(std::chrono::milliseconds delay = {}) {
    net::ServerHandlers handlers;
    handlers.http = [this, delay](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
      ++requests_;
      if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      const std::string token = request.header("Authorization").value_or("").substr(7);
      if (request.path() != "/user/profile" || token.rfind("expired", 0) == 0)
        co_return net::HttpResponse::json(401, R"({"message":"Unauthorized"})");
      co_return net::HttpResponse::json(
          200, json{{"data", {{"username", token}, {"email", token + "@x.test"}}}}.dump());
    };
    auto started = net::Server::start(runtime_.executor(), {}, handlers);
    if (!started) throw std::runtime_error("cannot start the profile service");
    server_ = started.server;
  }
  ~ProfileService() { server_->stop(); }
  std::string backend() const { return "ws://127.0.0.1:" + std::to_string(server_->port()); }
  int requests() const { return requests_; }

 private:
  std::atomic<int> requests_{0};
  Runtime runtime_;
  std::shared_ptr<net::Server> server_;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sorvel-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "api-key") << kApiKey << "\n";
  }
  void TearDown() override {
    agent_.reset();
    fs::remove_all(dir_);
  }

  void start() {
    SetupOptions options;
    options.data_dir = dir_ / "data";
    options.api_key_file = dir_ / "api-key";
    options.credentials = creds_;
    options.clock = [this] { return now_.load(); };
    options.hooks.show_and_focus = [this] { ++shown_; };
    options.hooks.event_sink = [this](std::string_view name, const EventPayload& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(name) + " " + payload.dump());
    };
    auto agent = setup(std::move(options));
    ASSERT_TRUE(agent.ok()) << agent.error();
    agent_ = std::move(agent).value();
  }

  // The answer as "ok <json>" or "error <text>".
  std::string call(std::string_view name, json args = json::object()) {
    return test::call(*agent_, name, std::move(args));
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for_events(std::size_t count) {
    for (int i = 0; i < 2000 && events().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return events().size() >= count;
  }

  fs::path dir_;
  std::shared_ptr<test::MemoryCredentialStore> creds_ =
      std::make_shared<test::MemoryCredentialStore>();
  std::atomic<SignInLinks::Clock::time_point> now_{SignInLinks::Clock::time_point{}};
  std::atomic<int> shown_{0};
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(AgentTest, StartsWithDefaultsAndTheInstallationKeyWhichNoCommandShows) {
  start();
  EXPECT_EQ(call("get_settings"),
            "ok {\"obsHost\":\"localhost\",\"obsPort\":4455,\"obsPassword\":\"\","
            "\"sorvelBackendUrl\":\"wss://api.sorvel.com\",\"accessToken\":\"\","
            "\"refreshToken\":\"\",\"launchOnStartup\":false}");
  EXPECT_EQ(agent_->state().store->snapshot().apiKey, kApiKey);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "settings.json"));
}

#ifndef _WIN32
// Settings, the page's storage and the log live there: no other local user may look in, also
// when an older version made the folder readable.
TEST_F(AgentTest, TheDataFolderIsTheUsersOnly) {
  fs::create_directories(dir_ / "data");
  fs::permissions(dir_ / "data", fs::perms(0755));
  start();
  EXPECT_EQ(fs::status(dir_ / "data").permissions(), fs::perms(0700));
}
#endif

TEST_F(AgentTest, SettingsCommandsCompleteInCallOrderAndKeepTheApiKey) {
  start();
  std::mutex m;
  std::vector<std::string> answers;
  std::promise<void> all;
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    json settings = settings_json("host-" + std::to_string(i), "t");
    settings["apiKey"] = "from-the-window";
    agent_->invoke("save_settings", {{"settings", settings}}, [&, i](CommandResult r) {
      std::lock_guard lock(m);
      answers.push_back("save " + std::to_string(i) + (r.ok() ? " ok" : " " + *r.error));
    });
    agent_->invoke("get_settings", json::object(), [&, i](CommandResult r) {
      {
        std::lock_guard lock(m);
        answers.push_back("get " + std::to_string(i) + " " + r.value["obsHost"].get<std::string>());
      }
      // After the unlock: the test may end, and `m` go, as soon as this is set.
      if (i == kRounds - 1) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_EQ(answers.size(), 2u * kRounds);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(answers[2 * i], "save " + std::to_string(i) + " ok");
    EXPECT_EQ(answers[2 * i + 1], "get " + std::to_string(i) + " host-" + std::to_string(i));
  }
  EXPECT_EQ(agent_->state().store->snapshot().apiKey, kApiKey);
  EXPECT_EQ(creds_->entries().at("accessToken"), "t");
}

TEST_F(AgentTest, SaveSettingsReadsItsArgumentWithTheFileRules) {
  start();
  json no_refresh = settings_json("h", "t");
  no_refresh.erase("refreshToken");
  EXPECT_EQ(call("save_settings", {{"settings", no_refresh}}), "ok null");
  EXPECT_EQ(agent_->state().store->snapshot().refreshToken, "");

  json no_port = settings_json("changed", "t");
  no_port.erase("obsPort");
  EXPECT_EQ(call("save_settings", {{"settings", no_port}}),
            "error invalid argument: settings: obsPort is missing");
  EXPECT_EQ(call("save_settings", json::object()), "error missing argument: settings");
  EXPECT_EQ(agent_->state().store->snapshot().obsHost, "h");

  // Empty tokens sign the user out on disk, and nothing else happens.
  EXPECT_EQ(call("save_settings", {{"settings", settings_json("h", "")}}), "ok null");
  EXPECT_FALSE(creds_->entries().contains("accessToken"));
  EXPECT_TRUE(events().empty());
}

// A record that does not reach the credential store or the file is never answered as saved.
TEST_F(AgentTest, CommandsWhoseRecordCannotBeStoredSayWhy) {
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::string command;
    json args;
    std::string answer_start;
  };
  const std::string settings_text = "error The settings could not be saved: ";
  const std::string sign_in_text = "error The sign-in could not be stored: ";
  const Case cases[] = {
      {"save, credential store locked",
       [this] { creds_->fail_with("keyring is locked"); },
       "save_settings",
       {{"settings", settings_json("h", "t")}},
       settings_text + "credential store: keyring is locked"},
      // Root may write anywhere: a folder in the file's place makes the replace fail.
      {"save, file cannot be replaced",
       [this] { fs::create_directories(dir_ / "data" / "settings.json" / "x"); },
       "save_settings",
       {{"settings", settings_json("h", "t")}},
       settings_text + (dir_ / "data" / "settings.json").string() + ": rename: "},
      {"sign-in link, credential store locked",
       [this] {
         creds_->fail_with("keyring is locked");
         agent_->open_links({"sorvel://auth?token=link-token"});
       },
       "accept_sign_in_link",
       {{"id", 1}},
       sign_in_text + "credential store: keyring is locked"},
      {"all well", [] {}, "save_settings", {{"settings", settings_json("h", "t")}}, "ok null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.reset();
    fs::remove_all(dir_ / "data");
    creds_->fail_with(std::nullopt);
    start();
    c.break_it();
    const std::string answer = call(c.command, c.args);
    EXPECT_EQ(answer.rfind(c.answer_start, 0), 0u) << answer;
  }
}

// With no keyring the settings still work for this run, the answer says why they will not
// outlive it in words the page can recognise, and no secret goes to the file instead.
TEST_F(AgentTest, WithNoKeyringSecretsLiveForThisRunOnlyAndTheAgentSaysSo) {
  creds_->fail_with(std::string(kNoKeyring));
  start();
  EXPECT_EQ(call("keyring_status"), R"(ok {"available":false})");
  auto settings = settings_json("h", "access-1");
  settings["obsPassword"] = "obs-secret";
  EXPECT_EQ(
      call("save_settings", {{"settings", settings}}),
      "error The settings could not be saved: credential store: this computer has no keyring");
  const std::string stored = call("get_settings");
  EXPECT_NE(stored.find("\"obsPassword\":\"obs-secret\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"accessToken\":\"access-1\""), std::string::npos) << stored;
  std::string file;
  {  // closed before the next save: Windows does not replace a file that is open
    std::ifstream in(dir_ / "data" / "settings.json");
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(file.find("\"obsHost\": \"h\""), std::string::npos) << file;
  for (const char* secret : {"obs-secret", "access-1"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << file;
  }

  // A keyring that shows up later is used, and the agent says so.
  creds_->fail_with(std::nullopt);
  EXPECT_EQ(call("save_settings", {{"settings", settings}}), "ok null");
  EXPECT_EQ(call("keyring_status"), R"(ok {"available":true})");
  EXPECT_EQ(creds_->entries().at("obsPassword"), "obs-secret");
}

// Signing out takes effect here at once: the tokens are gone before the service hears of it.
TEST_F(AgentTest, LogoutClearsTheStoredSignInAndAnswersNull) {
  start();
  json signed_in = settings_json("h", "t");
  signed_in["sorvelBackendUrl"] = "ws://127.0.0.1:1";  // nothing listens: the revocation fails
  EXPECT_EQ(call("save_settings", {{"settings", signed_in}}), "ok null");
  EXPECT_EQ(call("logout"), "ok null");
  EXPECT_EQ(agent_->state().store->snapshot().accessToken, "");
  EXPECT_EQ(agent_->state().store->snapshot().refreshToken, "");
  EXPECT_FALSE(creds_->entries().contains("accessToken"));
  EXPECT_FALSE(creds_->entries().contains("refreshToken"));
  EXPECT_EQ(call("logout"), "ok null");
}

TEST_F(AgentTest, BadCallsAreRefusedBeforeAnythingRuns) {
  start();
  EXPECT_EQ(call("no_such_command"), "error unknown command: no_such_command");
  EXPECT_EQ(call("get_settings", json::array()), "error invalid arguments: expected an object");
  EXPECT_EQ(call("get_settings", nullptr).substr(0, 3), "ok ");
}

// "Reconnect": the stored session is dialled again as it is, without a refresh; no session, no
// dialling.
TEST_F(AgentTest, ConnectRelayDialsTheStoredSession) {
  start();
  EXPECT_EQ(call("connect_relay"), "error Not signed in");
  json signed_in = settings_json("h", "t");
  signed_in["refreshToken"] = "";
  signed_in["sorvelBackendUrl"] = "ws://127.0.0.1:1";  // nothing listens: it dials and waits
  EXPECT_EQ(call("save_settings", {{"settings", signed_in}}), "ok null");
  const auto dialled = [this] {
    for (const auto& e : events())
      if (e.starts_with("relay-link ") && e.find("\"connecting\"") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_FALSE(dialled());
  EXPECT_EQ(call("connect_relay"), "ok null");
  EXPECT_TRUE(test::eventually(dialled));
  EXPECT_EQ(agent_->state().store->snapshot().accessToken, "t");
}

// "Reconnect" after the tray's "Disconnect" brings back both links it took down: OBS too, unless
// the user had disconnected OBS on its own.
TEST_F(AgentTest, ReconnectAfterTheTraysDisconnectBringsBackTheObsLinkItTookDown) {
  start();
  json signed_in = settings_json("127.0.0.1", "t");
  signed_in["obsPort"] = 1;  // nothing listens: OBS is dialled and waits
  signed_in["sorvelBackendUrl"] = "ws://127.0.0.1:1";
  EXPECT_EQ(call("save_settings", {{"settings", signed_in}}), "ok null");
  const auto obs_dials = [this] {
    std::size_t n = 0;
    for (const auto& e : events())
      if (e.starts_with("obs-link ") && e.find("\"connecting\"") != std::string::npos) ++n;
    return n;
  };
  const auto relay_dials = [this] {
    std::size_t n = 0;
    for (const auto& e : events())
      if (e.starts_with("relay-link ") && e.find("\"connecting\"") != std::string::npos) ++n;
    return n;
  };
  const auto obs_down = [this] {
    auto all = events();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->starts_with("obs-link ")) return it->find("\"disconnected\"") != std::string::npos;
    return false;
  };
  struct Case {
    const char* what;
    bool obs_disconnected_first;
    bool obs_back;
  };
  for (const Case c :
       {Case{"OBS linked", false, true}, Case{"OBS ended by the user", true, false}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call("connect_obs", {{"host", "127.0.0.1"}, {"port", 1}, {"password", "pw"}}),
              "ok null");
    ASSERT_TRUE(test::eventually([&] { return obs_dials() > 0 && !obs_down(); }));
    if (c.obs_disconnected_first) {
      EXPECT_EQ(call("disconnect_obs"), "ok null");
      ASSERT_TRUE(test::eventually(obs_down));
    }
    agent_->disconnect_all();
    ASSERT_TRUE(test::eventually(obs_down));
    const auto before = obs_dials();
    const auto relay_before = relay_dials();
    EXPECT_EQ(call("connect_relay"), "ok null");
    if (c.obs_back) {
      EXPECT_TRUE(test::eventually([&] { return obs_dials() > before; }));
      EXPECT_TRUE(agent_->obs_rejoin().flags->obs_wanted.load());
    } else {
      // The relay's own dial is announced after the OBS Connect would have been queued.
      EXPECT_TRUE(test::eventually([&] { return relay_dials() > relay_before; }));
      EXPECT_EQ(obs_dials(), before);
      EXPECT_FALSE(agent_->obs_rejoin().flags->obs_wanted.load());
    }
  }
}

TEST_F(AgentTest, DisconnectAllAnswersNullEvenWithoutClients) {
  start();
  EXPECT_EQ(call("disconnect_all"), "ok null");
}

// Whether a sign-in brings OBS back: wanted once the user connects it, no longer after the user's
// own disconnects (disconnect_obs, the tray's "Disconnect"); the sign-out's disconnect_all and
// logout leave it as it is. Never wanted by itself on a fresh install.
TEST_F(AgentTest, ASignInBringsBackTheObsLinkTheUserWants) {
  start();
  const auto wanted = [this] { return agent_->obs_rejoin().flags->obs_wanted.load(); };
  EXPECT_FALSE(wanted());
  EXPECT_EQ(call("connect_obs", {{"host", "127.0.0.1"}, {"port", 1}, {"password", ""}}), "ok null");
  EXPECT_TRUE(wanted());
  EXPECT_EQ(call("disconnect_all"), "ok null");
  EXPECT_EQ(call("logout"), "ok null");
  EXPECT_TRUE(wanted());
  EXPECT_EQ(call("disconnect_obs"), "ok null");
  EXPECT_FALSE(wanted());
  EXPECT_EQ(call("connect_obs", {{"host", "127.0.0.1"}, {"port", 1}, {"password", ""}}), "ok null");
  agent_->disconnect_all();
  EXPECT_FALSE(wanted());
  // A refused call is no choice.
  EXPECT_NE(call("connect_obs", {{"host", "h"}, {"port", "x"}}).substr(0, 6), "ok nul");
  EXPECT_FALSE(wanted());
}

TEST_F(AgentTest, ConnectionEventsBecomeStatusUpdates) {
  start();
  agent_->events().emit("obs-status", {{"connected", true}});
  agent_->events().emit("relay-status", {{"connected", "yes"}});
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "obs-status {\"connected\":true}",
                          "status-update {\"obsConnected\":true,\"relayConnected\":false}",
                          "relay-status {\"connected\":\"yes\"}",
                          "status-update {\"obsConnected\":true,\"relayConnected\":false}"}));
}

TEST_F(AgentTest, ASignInLinkWaitsForTheUsersConsentNamingItsAccount) {
  ProfileService service;
  start();
  agent_->state().store->lock()->sorvelBackendUrl = service.backend();
  EXPECT_EQ(call("has_pending_sign_in_link"), "ok false");
  EXPECT_EQ(call("pending_sign_in_link"), "ok null");
  EXPECT_EQ(call("accept_sign_in_link", {{"id", 1}}), "error No pending sign-in link");
  EXPECT_EQ(call("reject_sign_in_link", {{"id", 1}}), "error No pending sign-in link");
  EXPECT_EQ(call("accept_sign_in_link").rfind("error ", 0), 0u) << "the answer names its link";

  agent_->open_links(
      {"https://example.com/?token=x", "sorvel://auth?token=second+one&refresh_token=r%2B1"});
  // The question comes once the account is known: the window then shows, the event names it.
  const std::string asked =
      R"(sign-in-link {"account":{"email":"second one@x.test","username":"second one"},"id":1})";
  ASSERT_TRUE(wait_for_events(1)) << testing::PrintToString(events());
  EXPECT_EQ(events(), (std::vector<std::string>{asked}));
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(agent_->state().store->snapshot().accessToken, "");  // nothing applied yet
  EXPECT_EQ(call("pending_sign_in_link"),
            R"(ok {"account":{"email":"second one@x.test","username":"second one"},"id":1})");

  EXPECT_EQ(call("has_pending_sign_in_link"), "ok true");
  EXPECT_EQ(call("accept_sign_in_link", {{"id", 1}}), "ok null");
  EXPECT_EQ(call("has_pending_sign_in_link"), "ok false");
  EXPECT_EQ(call("accept_sign_in_link", {{"id", 1}}), "error No pending sign-in link");
  EXPECT_EQ(creds_->entries().at("accessToken"), "second one");
  EXPECT_EQ(creds_->entries().at("refreshToken"), "r+1");

  // The follow-up shows the window again and announces the new record (the relay link's own
  // events aside: it now dials the service).
  const auto announced = [this] {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.rfind("relay-link ", 0) != 0) out.push_back(std::move(e));
    return out;
  };
  for (int i = 0; i < 2000 && announced().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto seen = announced();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].substr(0, 17), "settings-updated ");
  EXPECT_NE(seen[1].find("\"accessToken\":\"second one\",\"refreshToken\":\"r+1\""),
            std::string::npos);
  EXPECT_EQ(shown_, 2);
  EXPECT_EQ(call("pending_sign_in_link"), "ok null");
  EXPECT_NE(call("get_settings").find("\"accessToken\":\"second one\""), std::string::npos);
}

// The question still comes when the account cannot be checked, saying why: a token the service
// refused cannot sign in (the link can only be dismissed); with a service that cannot be
// reached "Sign in" stays possible.
TEST_F(AgentTest, ALinkWhoseAccountCannotBeCheckedIsStillAskedAbout) {
  ProfileService service;
  start();
  agent_->state().store->lock()->sorvelBackendUrl = service.backend();
  agent_->open_links({"sorvel://auth?token=expired-1"});
  ASSERT_TRUE(wait_for_events(1));
  EXPECT_EQ(events().back(), R"(sign-in-link {"account":null,"id":1,"problem":"refused"})");
  EXPECT_EQ(call("pending_sign_in_link"), R"(ok {"account":null,"id":1,"problem":"refused"})");
  EXPECT_EQ(call("accept_sign_in_link", {{"id", 1}}),
            "error The service refused this sign-in link: it cannot sign in");
  EXPECT_EQ(call("reject_sign_in_link", {{"id", 1}}), "ok null");
  EXPECT_TRUE(creds_->entries().empty());

  agent_->state().store->lock()->sorvelBackendUrl = "ws://127.0.0.1:9";
  agent_->open_links({"sorvel://auth?token=unreachable-1"});
  ASSERT_TRUE(wait_for_events(2));
  EXPECT_EQ(events().back(), R"(sign-in-link {"account":null,"id":2,"problem":"unreachable"})");
  EXPECT_EQ(call("accept_sign_in_link", {{"id", 2}}), "ok null");
  EXPECT_EQ(creds_->entries().at("accessToken"), "unreachable-1");
}

// The question names one link and so does the answer: a link that came after the question was
// asked is not what "Sign in" accepts, and it is asked about anew.
TEST_F(AgentTest, ANewerLinkIsNotAcceptedByTheAnswerToAnOlderQuestion) {
  ProfileService service;
  start();
  agent_->state().store->lock()->sorvelBackendUrl = service.backend();
  agent_->open_links({"sorvel://auth?token=ann"});
  ASSERT_TRUE(wait_for_events(1));
  agent_->open_links({"sorvel://auth?token=mallory"});
  EXPECT_EQ(call("accept_sign_in_link", {{"id", 1}}),
            "error This sign-in link was replaced by a newer one");
  EXPECT_EQ(call("reject_sign_in_link", {{"id", 1}}),
            "error This sign-in link was replaced by a newer one");
  EXPECT_TRUE(creds_->entries().empty());
  ASSERT_TRUE(wait_for_events(2));
  EXPECT_EQ(events().back(),
            R"(sign-in-link {"account":{"email":"mallory@x.test","username":"mallory"},"id":2})");
  EXPECT_EQ(call("accept_sign_in_link", {{"id", 2}}), "ok null");
  EXPECT_EQ(creds_->entries().at("accessToken"), "mallory");
}

// Any web page can open links in a loop: each costs the service nothing while the few checks
// under way last (here longer than the flood), and the question is asked about the newest only.
TEST_F(AgentTest, AFloodOfLinksCostsAFewProfileRequests) {
  ProfileService service(500ms);
  start();
  agent_->state().store->lock()->sorvelBackendUrl = service.backend();
  for (int i = 0; i < 200; ++i) agent_->open_links({"sorvel://auth?token=t" + std::to_string(i)});
  const std::string newest = R"("username":"t199"},"id":200})";
  const auto asked_newest = [&] {
    auto seen = events();
    return !seen.empty() && seen.back().find(newest) != std::string::npos;
  };
  for (int i = 0; i < 2000 && !asked_newest(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(asked_newest()) << testing::PrintToString(events());
  EXPECT_EQ(service.requests(), SignInLinks::kMaxChecks + 1);
  EXPECT_NE(call("pending_sign_in_link").find(newest), std::string::npos);
}

TEST_F(AgentTest, ARejectedOrExpiredLinkChangesNothing) {
  ProfileService service;
  start();
  agent_->state().store->lock()->sorvelBackendUrl = service.backend();
  agent_->open_links({"sorvel://auth?token=unwanted"});
  EXPECT_EQ(call("reject_sign_in_link", {{"id", 1}}), "ok null");
  EXPECT_EQ(call("accept_sign_in_link", {{"id", 1}}), "error No pending sign-in link");

  agent_->open_links({"sorvel://auth?token=stale"});
  now_ = now_.load() + 5min;
  EXPECT_EQ(call("has_pending_sign_in_link"), "ok false");
  EXPECT_EQ(call("accept_sign_in_link", {{"id", 2}}), "error No pending sign-in link");
  EXPECT_EQ(agent_->state().store->snapshot().accessToken, "");
  EXPECT_TRUE(creds_->entries().empty());
}

TEST_F(AgentTest, TheStoredSignInComesBackAtTheNextStart) {
  start();
  EXPECT_EQ(call("save_settings", {{"settings", settings_json("h", "kept")}}), "ok null");
  agent_.reset();
  start();
  EXPECT_EQ(agent_->state().store->snapshot().accessToken, "kept");
  EXPECT_EQ(agent_->state().store->snapshot().obsHost, "h");
}

// The tray's notice of a session the agent ended: only for an announced end, with the agent's
// own message (or a fixed text when it brings none fit to show).
TEST(SessionEndedNotice, OnlyAnAnnouncedEndIsTold) {
  const std::string fallback = kSessionEndedFallback;
  const std::string long_text(201, 'x');
  const std::pair<json, std::optional<std::string>> cases[] = {
      {{{"reason", "refused"}, {"message", "The service no longer accepts this sign-in."}},
       "The service no longer accepts this sign-in."},
      {{{"reason", "keeps-refusing"}}, fallback},
      {{{"reason", "refused"}, {"message", ""}}, fallback},
      {{{"reason", "refused"}, {"message", 5}}, fallback},
      {{{"reason", "refused"}, {"message", long_text}}, fallback},
      {{{"reason", nullptr}}, std::nullopt},  // the end withdrawn
      {json::object(), std::nullopt},
      {json("refused"), std::nullopt},
  };
  for (const auto& [payload, body] : cases) {
    auto notice = session_ended_notice(payload);
    ASSERT_EQ(notice.has_value(), body.has_value()) << payload;
    if (!notice) continue;
    EXPECT_EQ(notice->title, "Sorvel Agent signed you out");
    EXPECT_EQ(notice->body, *body) << payload;
  }
}

}  // namespace
}  // namespace sorvel::app
