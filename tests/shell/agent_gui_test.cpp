// The real `sorvel-agent` under the test desktop (Xvfb, a session bus, an unlocked keyring):
// the page loads, the window is 504 x 816 (screenshot kept as a build artifact), a second start
// hands over to the running agent and exits 0, a sign-in link through a second start reaches
// the page without storing anything, and SIGTERM ends the agent with exit code 0.

#include <gio/gio.h>
#include <gtest/gtest.h>
// Xlib after GoogleTest: its macros (None, Bool, ...) break GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "x_close_request.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A child process with its standard output and error in a file.
struct Child {
  pid_t pid = -1;
  std::optional<int> status;

  static Child start(const std::vector<std::string>& argv, const fs::path& output,
                     const std::vector<std::string>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return c;
  }

  // The exit code, once the process has ended (within the bound); nothing if it has not.
  std::optional<int> wait_exit(std::chrono::seconds bound = 30s) {
    eventually(
        [&] {
          int st = 0;
          if (!status && waitpid(pid, &st, WNOHANG) == pid) status = st;
          return status.has_value();
        },
        bound);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }
  bool running() {
    int st = 0;
    if (!status && waitpid(pid, &st, WNOHANG) == pid) status = st;
    return !status;
  }
  ~Child() {
    if (pid > 0 && running()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The agent's top-level X window, found by its title.
class XSession {
 public:
  XSession() : dpy_(XOpenDisplay(nullptr)) {
    // Windows come and go while the tree is walked (the window process starts and ends): a
    // request about one that has just gone is no failure of the test.
    XSetErrorHandler(+[](::Display*, XErrorEvent*) { return 0; });
  }
  ~XSession() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool open() const { return dpy_ != nullptr; }

  Window find(const std::string& title) { return find_in(DefaultRootWindow(dpy_), title); }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }
  std::pair<int, int> size(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return {a.width, a.height};
  }
  // What the close button does: the window manager's WM_DELETE_WINDOW request.
  void request_close(Window w) { sorvel::test::request_close(dpy_, w); }

 private:
  Window find_in(Window parent, const std::string& title) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, parent, &root, &up, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy_, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
      if (!found) found = find_in(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }
  ::Display* dpy_;
};

// A tray host, as far as the agent can tell: the StatusNotifier watcher's name on the session
// bus, owned while this lives.
class TrayHostName {
 public:
  TrayHostName() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (!bus_) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
    if (reply) {
      guint result = 0;
      g_variant_get(reply, "(u)", &result);
      owned_ = result == 1;
      g_variant_unref(reply);
    }
  }
  ~TrayHostName() {
    if (bus_) g_object_unref(bus_);
  }
  bool owned() const { return owned_; }

 private:
  GDBusConnection* bus_;
  bool owned_ = false;
};

bool screenshot(Window w, const fs::path& file) {
  const auto command = "import -window " + std::to_string(w) + " '" + file.string() + "'";
  return std::system(command.c_str()) == 0 && fs::exists(file);
}

// A page that has painted compresses to far more than a blank window.
bool screenshot_when_painted(Window w, const fs::path& file) {
  return eventually([&] { return screenshot(w, file) && fs::file_size(file) > 8000; });
}

class AgentGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop.sh";
    home_ = fs::temp_directory_path() / ("sorvel-agent-gui-" + std::to_string(getpid()));
    fs::remove_all(home_);
    data_ = home_ / "data" / "com.sorvel.agent";
    fs::create_directories(data_);
    fs::create_directories(home_ / "config");
    // A local backend first: nothing here may ever reach the production service.
    std::ofstream(data_ / "settings.json") << R"({
  "obsHost": "localhost",
  "obsPort": 4455,
  "obsPassword": "",
  "sorvelBackendUrl": "ws://localhost:8080",
  "accessToken": "",
  "refreshToken": "",
  "launchOnStartup": false
}
)";
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      if (var.rfind("XDG_DATA_HOME=", 0) == 0 || var.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
      env_.push_back(var);
    }
    env_.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
    env_.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
    fs::create_directories(SORVEL_ARTIFACTS);
  }
  void TearDown() override { fs::remove_all(home_); }

  Child start(std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), SORVEL_AGENT_BIN);
    return Child::start(args, home_ / log, env_);
  }
  std::string log(const std::string& name) { return read_file(home_ / name); }

  fs::path home_, data_;
  std::vector<std::string> env_;
};

TEST_F(AgentGui, WindowSecondStartSignInLinkAndSigterm) {
  XSession x;
  ASSERT_TRUE(x.open());
  // A tray icon that can open the window again: closing then ends the window.
  TrayHostName tray_host;
  ASSERT_TRUE(tray_host.owned());
  Child agent = start({}, "agent.log");

  // The first start also starts WebKit's processes: the slowest step on a busy machine.
  ASSERT_TRUE(
      eventually([&] { return log("agent.log").find("page loaded") != std::string::npos; }, 90s))
      << log("agent.log");
  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = x.find("Sorvel Agent")) != 0 && x.viewable(w); }));
  EXPECT_EQ(x.size(w), std::make_pair(504, 816));
  EXPECT_TRUE(screenshot_when_painted(w, fs::path(SORVEL_ARTIFACTS) / "agent-window.png"));

  // Closing ends the window (its process with the web engine); a second start opens it again,
  // at the same size, and ends at once.
  x.request_close(w);
  ASSERT_TRUE(eventually([&] { return x.find("Sorvel Agent") == 0; }));
  Child second = start({}, "second.log");
  EXPECT_EQ(second.wait_exit(), 0) << log("second.log");
  EXPECT_TRUE(eventually([&] { return (w = x.find("Sorvel Agent")) != 0 && x.viewable(w); }));
  EXPECT_EQ(x.size(w), std::make_pair(504, 816));
  EXPECT_TRUE(agent.running());

  // A sign-in link through a second start: the page is told, nothing is stored yet.
  x.request_close(w);
  ASSERT_TRUE(eventually([&] { return x.find("Sorvel Agent") == 0; }));
  Child link =
      start({"sorvel://auth?token=gui-test-t0ken&refresh_token=gui-test-refresh"}, "link.log");
  EXPECT_EQ(link.wait_exit(), 0) << log("link.log");
  EXPECT_TRUE(eventually([&] {
    return log("agent.log").find("sorvel link opened") != std::string::npos;
  })) << log("agent.log");
  EXPECT_TRUE(eventually([&] { return (w = x.find("Sorvel Agent")) != 0 && x.viewable(w); }));
  // The page shows what it was told: the window's picture changes (the page's consent banner).
  const auto before = read_file(fs::path(SORVEL_ARTIFACTS) / "agent-window.png");
  const auto after = fs::path(SORVEL_ARTIFACTS) / "agent-sign-in-link.png";
  EXPECT_TRUE(
      eventually([&] { return screenshot_when_painted(w, after) && read_file(after) != before; }));
  const auto settings = read_file(data_ / "settings.json");
  EXPECT_EQ(settings.find("gui-test-t0ken"), std::string::npos) << settings;
  EXPECT_NE(settings.find(R"("accessToken": "")"), std::string::npos) << settings;
  EXPECT_NE(std::system("secret-tool lookup service com.sorvel.agent account accessToken "
                        "| grep -q gui-test-t0ken"),
            0);
  EXPECT_EQ(log("agent.log").find("gui-test-t0ken"), std::string::npos);

  // SIGTERM ends the agent with exit code 0; its log file is in the per-user log folder.
  ASSERT_EQ(kill(agent.pid, SIGTERM), 0);
  EXPECT_EQ(agent.wait_exit(), 0) << log("agent.log");
  const auto log_file = read_file(data_ / "logs" / "sorvel-agent.log");
  EXPECT_NE(log_file.find("page loaded"), std::string::npos) << log_file;
  EXPECT_NE(log_file.find("quit on signal"), std::string::npos) << log_file;
}

// A link that starts the agent puts its tokens on the command line, which every local user can
// read in /proc/<pid>/cmdline: once read, they are gone from it, and from the log.
TEST_F(AgentGui, ALinkThatStartsTheAgentLeavesNoTokenInItsCommandLine) {
  Child agent = start({"sorvel://auth?token=argv-t0ken&refresh_token=argv-refresh"}, "agent.log");
  ASSERT_TRUE(eventually(
      [&] { return log("agent.log").find("sorvel link opened") != std::string::npos; }, 90s))
      << log("agent.log");
  const auto cmdline = read_file(fs::path("/proc") / std::to_string(agent.pid) / "cmdline");
  EXPECT_EQ(cmdline.rfind(SORVEL_AGENT_BIN, 0), 0u) << cmdline;
  EXPECT_EQ(cmdline.find("t0ken"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("refresh"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("sorvel://"), std::string::npos) << cmdline;

  ASSERT_EQ(kill(agent.pid, SIGTERM), 0);
  EXPECT_EQ(agent.wait_exit(), 0) << log("agent.log");
  EXPECT_EQ(log("agent.log").find("argv-t0ken"), std::string::npos);
  const auto log_file = read_file(data_ / "logs" / "sorvel-agent.log");
  EXPECT_EQ(log_file.find("argv-t0ken"), std::string::npos);
}

}  // namespace
