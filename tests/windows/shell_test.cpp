// The Windows shell's system parts against the real calls (run under Wine here): the
// single-instance pipe, the registry entries and the settings page's start at login.

// Asio (through the test helpers) before anything that includes <windows.h>.
#include "support/async_test.hpp"

#include "app/tray_menu.hpp"
#include "core/platform/windows/power.hpp"
#include "core/platform/windows/win_text.hpp"
#include "shell/page/agent_adapter.hpp"
#include "windows_shell/notify_icon.hpp"
#include "windows_shell/page_facilities.hpp"
#include "windows_shell/registration.hpp"
#include "windows_shell/single_instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

namespace sorvel::winshell {
namespace {

using namespace std::chrono_literals;
using platform::win::to_utf8;
using platform::win::to_wide;
using test::eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The failure's text, empty on success: a failed switch shows why.
std::string failure_text(const Result<void>& done) {
  return done ? std::string() : done.error();
}

// A pipe name of the test's own, so runs and the installed agent never meet.
std::wstring test_pipe_name() {
  std::random_device random;
  return L"\\\\.\\pipe\\com.sorvel.agent.test." + std::to_wstring(random()) +
         std::to_wstring(GetCurrentProcessId());
}

struct Received {
  std::mutex mutex;
  std::vector<std::vector<std::string>> handovers;

  InstanceServer::Deliver sink() {
    return [this](std::vector<std::string> urls) {
      std::lock_guard lock(mutex);
      handovers.push_back(std::move(urls));
    };
  }
  std::vector<std::vector<std::string>> all() {
    std::lock_guard lock(mutex);
    return handovers;
  }
};

TEST(SingleInstance, ThePipeIsOwnedByAndOpenOnlyToTheUser) {
  auto sid = current_user_sid();
  ASSERT_TRUE(sid) << sid.error();
  ASSERT_THAT(sid.value(), StartsWith("S-1-5-"));
  auto name = instance_pipe_name();
  ASSERT_TRUE(name) << name.error();
  EXPECT_THAT(to_utf8(name.value()),
              StartsWith("\\\\.\\pipe\\com.sorvel.agent." + sid.value() + "."));

  Received received;
  auto server = InstanceServer::claim(test_pipe_name(), received.sink());
  ASSERT_TRUE(server) << server.error();
  auto security = security_of(server.value()->pipe());
  ASSERT_TRUE(security) << security.error();
  const std::string sddl = to_utf8(security.value());
  // Owner the user; a protected DACL with exactly one entry, which allows the user.
  EXPECT_THAT(sddl, StartsWith("O:" + sid.value() + "D:P("));
  const auto entries = sddl.substr(sddl.find("D:P") + 3);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), '('), 1) << sddl;
  EXPECT_THAT(entries, StartsWith("(A;;"));
  EXPECT_THAT(entries, HasSubstr(";;;" + sid.value() + ")"));
}

TEST(SingleInstance, ASecondStartHandsItsLinksToTheFirst) {
  const auto name = test_pipe_name();
  Received received;
  auto server = InstanceServer::claim(name, received.sink());
  ASSERT_TRUE(server) << server.error();
  // The name is taken while the first agent runs.
  auto second = InstanceServer::claim(name, Received().sink());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another agent is running");

  const std::vector<std::vector<std::string>> cases = {
      {"sorvel://auth?token=a&refresh_token=b"},
      {},  // a start with no link: show the settings
      {"sorvel://auth?token=%C3%A9", "sorvel://x"},
      {std::string(30000, 'l')},  // a long command line
  };
  for (const auto& urls : cases) {
    auto handed = hand_over(name, urls, 20s);
    ASSERT_TRUE(handed) << handed.error();
  }
  EXPECT_EQ(received.all(), cases);
}

// A client that stalls, sends junk or too much is dropped at the bound; the next one gets in.
TEST(SingleInstance, MisbehavingClientsDoNotKeepTheNextOut) {
  const auto name = test_pipe_name();
  Received received;
  auto server = InstanceServer::claim(name, received.sink(), 300ms);
  ASSERT_TRUE(server) << server.error();
  struct Case {
    const char* what;
    std::string send;  // empty: sends nothing
  };
  const Case cases[] = {{"silent", ""},
                        {"junk", "not json"},
                        {"wrong shape", R"({"urls":[1]})"},
                        {"too large", std::string(kMaxHandOverBytes + 1, 'x')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE raw = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(eventually([&] {
      raw = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
      return raw != INVALID_HANDLE_VALUE;
    }));
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(raw, &mode, nullptr, nullptr);
    if (!c.send.empty()) {
      DWORD written = 0;
      WriteFile(raw, c.send.data(), static_cast<DWORD>(c.send.size()), &written, nullptr);
    }
    // The stalled client is still connected while the next one asks.
    auto handed = hand_over(name, {"sorvel://after"}, 20s);
    EXPECT_TRUE(handed) << handed.error();
    CloseHandle(raw);
  }
  auto all = received.all();
  ASSERT_EQ(all.size(), std::size(cases));
  for (const auto& urls : all) EXPECT_THAT(urls, ElementsAre("sorvel://after"));
}

TEST(SingleInstance, NoRunningAgentIsAnErrorAtOnce) {
  auto handed = hand_over(test_pipe_name(), {"sorvel://x"}, 20s);
  ASSERT_FALSE(handed);
  EXPECT_THAT(handed.error(), StartsWith("CreateFile: "));
  auto too_long = hand_over(test_pipe_name(), {std::string(kMaxHandOverBytes, 'x')}, 20s);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "the links are too long to hand over");
}

// A server gone while a client waits ends the wait; stopping the server ends its thread.
TEST(SingleInstance, StoppingTheServerFreesTheName) {
  const auto name = test_pipe_name();
  {
    auto server = InstanceServer::claim(name, Received().sink());
    ASSERT_TRUE(server) << server.error();
  }
  Received received;
  auto again = InstanceServer::claim(name, received.sink());
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(hand_over(name, {}, 20s));
  EXPECT_EQ(received.all().size(), 1u);
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_.prefix = L"Software\\SorvelAgentTest" + std::to_wstring(random());
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, root_.prefix.c_str()); }

  std::wstring value(const std::wstring& key, const wchar_t* name) {
    wchar_t buffer[1024] = {};
    DWORD bytes = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, (root_.prefix + key).c_str(), name, RRF_RT_REG_SZ, nullptr,
                     buffer, &bytes) != ERROR_SUCCESS) {
      return L"<missing>";
    }
    return buffer;
  }

  RegistryRoot root_;
  const std::filesystem::path exe_ =
      L"C:\\Users\\Zoë\\AppData\\Local\\Programs\\Sorvel Agent\\sorvel-agent.exe";
};

TEST_F(Registration, TheLinkSchemeOpensTheAgentWithTheLink) {
  EXPECT_EQ(link_scheme_command(root_), L"");
  ASSERT_TRUE(register_link_scheme(exe_, root_));
  EXPECT_EQ(link_scheme_command(root_), L"\"" + exe_.wstring() + L"\" \"%1\"");
  EXPECT_EQ(value(L"\\Classes\\sorvel", nullptr), L"URL:Sorvel Agent");
  EXPECT_EQ(value(L"\\Classes\\sorvel", L"URL Protocol"), L"");
  // Registering again (every start does) changes nothing.
  ASSERT_TRUE(register_link_scheme(exe_, root_));
  EXPECT_EQ(link_scheme_command(root_), L"\"" + exe_.wstring() + L"\" \"%1\"");
}

TEST_F(Registration, StartAtLoginIsTheRunValue) {
  RunAtLogin run{exe_, root_};
  const std::wstring key = L"\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_FALSE(run.is_enabled());
  EXPECT_EQ(failure_text(run.disable()), "");  // nothing to remove is not a failure
  ASSERT_EQ(failure_text(run.enable()), "");
  EXPECT_TRUE(run.is_enabled());
  EXPECT_EQ(value(key, kRunValueName), L"\"" + exe_.wstring() + L"\"");
  // Another copy of the agent named in the value is not this one starting at login.
  RunAtLogin other{L"C:\\elsewhere\\sorvel-agent.exe", root_};
  EXPECT_FALSE(other.is_enabled());
  ASSERT_EQ(failure_text(run.disable()), "");
  EXPECT_FALSE(run.is_enabled());
  EXPECT_EQ(value(key, kRunValueName), L"<missing>");
}

// The page's "Launch on startup" is the same Run value.
TEST_F(Registration, ThePageSwitchesStartAtLogin) {
  boost::asio::io_context ioc;
  shell::AppAgentLink agent;
  PageFacilities page(ioc.get_executor(), agent, RunAtLogin{exe_, root_});
  const std::wstring key = L"\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_EQ(page.platform(), "windows");
  EXPECT_FALSE(page.autostart_is_enabled());
  ASSERT_EQ(failure_text(page.autostart_enable()), "");
  EXPECT_TRUE(page.autostart_is_enabled());
  EXPECT_EQ(value(key, kRunValueName), L"\"" + exe_.wstring() + L"\"");
  ASSERT_EQ(failure_text(page.autostart_disable()), "");
  EXPECT_FALSE(page.autostart_is_enabled());
  EXPECT_EQ(value(key, kRunValueName), L"<missing>");
}

// The icon's menu holds the tray's items and runs their actions; the pause item asks for the
// opposite of what the agent last said; closing the icon's window (taskkill, log-off) quits.
TEST(NotifyIconTest, TheMenuRunsTheTrayActions) {
  std::vector<std::string> done;
  auto icon = NotifyIcon::create({
      .open_settings = [&] { done.push_back("show"); },
      .disconnect = [&] { done.push_back("disconnect"); },
      .pause = [&](bool paused) { done.push_back(paused ? "pause" : "resume"); },
      .quit = [&] { done.push_back("quit"); },
  });
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_TRUE(icon.value()->shown());  // the notification area took it
  HMENU menu = icon.value()->menu();
  ASSERT_EQ(GetMenuItemCount(menu), static_cast<int>(std::size(app::kTrayMenu)));
  std::vector<UINT> commands;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    wchar_t text[64] = {};
    GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
    EXPECT_EQ(to_utf8(text), app::kTrayMenu[i].text);
    if (!app::kTrayMenu[i].id.empty()) commands.push_back(GetMenuItemID(menu, i));
  }
  for (UINT command : commands) icon.value()->choose(command);
  icon.value()->set_paused(true);
  const UINT pause = commands[2];
  EXPECT_EQ(GetMenuState(menu, pause, MF_BYCOMMAND) & MF_CHECKED, MF_CHECKED);
  icon.value()->choose(pause);
  SendMessageW(icon.value()->window(), WM_CLOSE, 0, 0);
  EXPECT_THAT(done, ElementsAre("show", "disconnect", "pause", "quit", "resume", "quit"));
  EXPECT_TRUE(IsWindow(icon.value()->window()));  // the agent decides when it ends
  // What a session the agent ended is told with.
  EXPECT_TRUE(icon.value()->show_balloon("Sorvel Agent signed you out",
                                         "The service keeps refusing this sign-in."));
}

// The icon's hidden window hears the computer's sleep and wake: a suspend is told to the agent
// and answered once the agent says the links are closed (or once the wait gives up, Windows
// sleeping when the message returns); the automatic resume is the one wake; other power
// broadcasts are not the agent's.
TEST(NotifyIconTest, PowerBroadcastsReachTheAgent) {
  auto icon = NotifyIcon::create({});
  ASSERT_TRUE(icon) << icon.error();
  std::mutex mutex;
  std::vector<std::string> calls;
  std::thread closer;
  bool answer_later = false;
  platform::PowerHandlers power;
  power.before_sleep = [&](std::function<void()> done) {
    std::lock_guard lock(mutex);
    calls.push_back("sleep");
    if (!answer_later) return done();
    // The links close on the agent's threads, a moment later.
    closer = std::thread([done] {
      std::this_thread::sleep_for(100ms);
      done();
    });
  };
  power.resumed = [&] {
    std::lock_guard lock(mutex);
    calls.push_back("resumed");
  };
  icon.value()->set_power(power);
  const HWND window = icon.value()->window();

  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
  answer_later = true;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
  // It returned after the links closed, not before.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 100ms);
  closer.join();
  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
  SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
  SendMessageW(window, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0);
  std::lock_guard lock(mutex);
  EXPECT_THAT(calls, ElementsAre("sleep", "sleep", "resumed"));
}

// A suspend whose links never say they closed waits no longer than it was given.
TEST(PowerEvents, ASuspendWaitsForTheLinksAtMostItsBound) {
  platform::PowerHandlers power;
  std::function<void()> kept;
  power.before_sleep = [&](std::function<void()> done) { kept = std::move(done); };
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::win::take_power_event(power, PBT_APMSUSPEND, 200ms));
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 10s);
  kept();  // late: harmless
  EXPECT_FALSE(platform::win::take_power_event(power, PBT_APMBATTERYLOW));
}

}  // namespace
}  // namespace sorvel::winshell
