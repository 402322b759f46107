// sorvel-agent.exe under Wine hears sleep and wake through its notification icon's window: the
// test sends the window WM_POWERBROADCAST as Windows does, and reads the agent's log. The agent
// is signed in (a token in Credential Manager) with a service on a closed loopback port, so it
// opens no browser and reaches nothing outside; what it finds in the prefix is put back after.

#include "core/platform.hpp"
#include "core/platform/windows/win_text.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::win::to_wide;

// Wine starts slowly on a busy machine.
constexpr auto kWineBound = std::chrono::seconds(90);

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file of the prefix replaced for the test and put back (or removed) after it.
class Replaced {
 public:
  Replaced(fs::path path, const std::string& content) : path_(std::move(path)) {
    before_ = read_file(path_);
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  ~Replaced() {
    std::error_code ec;
    if (before_) {
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << *before_;
    } else {
      fs::remove(path_, ec);
    }
  }

 private:
  fs::path path_;
  std::optional<std::string> before_;
};

class TrayPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto data = platform::data_dir();
    const auto logs = platform::log_dir();
    ASSERT_TRUE(data && logs);
    log_ = *logs / "sorvel-agent.log";
    std::error_code ec;
    log_start_ = fs::exists(log_, ec) ? fs::file_size(log_, ec) : 0;
    settings_.emplace(*data / "settings.json", R"({"obsHost": "127.0.0.1", "obsPort": 9,
      "obsPassword": "", "sorvelBackendUrl": "ws://127.0.0.1:9", "accessToken": "",
      "refreshToken": "", "launchOnStartup": false})");
    store_ = platform::system_credential_store();
    const auto previous = store_->read("accessToken");
    if (previous.status == CredentialRead::Status::found) previous_token_ = previous.value;
    ASSERT_EQ(store_->write("accessToken", "tray-power-test"), std::nullopt);
  }
  void TearDown() override {
    if (agent_.hProcess) {
      if (WaitForSingleObject(agent_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(agent_.hProcess, 1);
        WaitForSingleObject(agent_.hProcess, 10000);
      }
      CloseHandle(agent_.hThread);
      CloseHandle(agent_.hProcess);
    }
    if (store_) {
      if (previous_token_) {
        store_->write("accessToken", *previous_token_);
      } else {
        store_->remove("accessToken");
      }
    }
    settings_.reset();
  }

  void start_agent() {
    std::wstring command = L"\"" + to_wide(SORVEL_AGENT_EXE_PATH) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &agent_))
        << platform::win::last_error("CreateProcessW");
  }

  // What the agent logged in this run.
  std::string log_text() {
    auto text = read_file(log_).value_or("");
    return text.size() >= log_start_ ? text.substr(log_start_) : text;
  }
  bool logged(const std::string& line, std::chrono::seconds bound = kWineBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (log_text().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  HWND agent_window() {
    struct Search {
      DWORD pid;
      HWND found;
    } search{agent_.dwProcessId, nullptr};
    const auto until = std::chrono::steady_clock::now() + kWineBound;
    while (!search.found && std::chrono::steady_clock::now() < until) {
      EnumWindows(
          [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            wchar_t name[64] = {};
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s->pid || !GetClassNameW(window, name, 64) ||
                std::wstring_view(name) != L"SorvelAgentNotifyIcon")
              return TRUE;
            s->found = window;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&search));
      if (!search.found) std::this_thread::sleep_for(20ms);
    }
    return search.found;
  }

  fs::path log_;
  std::uintmax_t log_start_ = 0;
  std::optional<Replaced> settings_;
  std::shared_ptr<CredentialStore> store_;
  std::optional<std::string> previous_token_;
  PROCESS_INFORMATION agent_{};
};

// A suspend is answered once the agent has let its links go (none was up: at once), and the
// automatic resume is the wake; the agent then quits when its window is closed.
TEST_F(TrayPowerTest, TheIconsWindowTellsTheAgentOfSleepAndWake) {
  start_agent();
  // Said once the icon is up and hears the power broadcasts.
  ASSERT_TRUE(logged(" is running")) << log_text();
  // The icon's window of this agent: other tests' icons may be up on the same Wine desktop.
  const HWND window = agent_window();
  ASSERT_NE(window, nullptr);

  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0, SMTO_BLOCK, 30000,
                                  &answer));
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  EXPECT_TRUE(logged("[Power] going to sleep: closing the links")) << log_text();
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, SMTO_BLOCK,
                                  30000, &answer));
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  EXPECT_TRUE(logged("[Power] woke up: reconnecting")) << log_text();
  // The icon's window also watched no sleep of its own: no line says one is missing.
  EXPECT_EQ(log_text().find("[Power] sleep and wake are not watched"), std::string::npos);

  SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_BLOCK, 30000, &answer);
  EXPECT_EQ(WaitForSingleObject(agent_.hProcess, 60000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace sorvel
