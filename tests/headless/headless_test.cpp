// sorvel-agent-headless driven as a subprocess through its line bridge.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Starts the agent binary as a child process and checks, line by line, what it answers over JSON
// on its standard input and output. Headless owns the process and its pipes: send() writes a
// command, answer() reads up to the next reply and sets aside events met on the way, and event()
// hands those out first. HeadlessTest gives each test an empty home directory, which two agents
// may use in turn to show what survives a restart. Each wait is bounded by this limit, so a silent
// agent fails a test instead of hanging it.
constexpr auto kWait = 20s;

class Headless {
 public:
  // The arguments are taken by value because execv wants writable char pointers, and these point
  // into the strings themselves. The home directory must already exist, since the child's standard
  // error file is created in it.
  Headless(const fs::path& home, std::vector<std::string> args = {},
           std::map<std::string, std::string> env = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // a dead agent must fail the test, not kill it
    // Standard error goes to a file, not a third pipe, so nobody has to drain it while the agent
    // runs and it can still be read after the exit.
    stderr_path_ = home / "stderr.txt";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    // The child only sets itself up and calls execv. If that fails, _exit ends it without flushing
    // the copied gtest buffers or running exit handlers, and wait_exit() then reports 127.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      // The copies on 0, 1 and 2 are enough. If the child kept in[1], its own standard input would
      // never reach its end when the test calls close_stdin().
      for (int fd : {in[0], in[1], out[0], out[1], err}) ::close(fd);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      // No keyring: the session's one is shared by every test running at the same time (and
      // outside scripts/with-desktop.sh it is the user's own). Secrets then stay in memory; the
      // Secret Service itself is tested in tests/core.
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
      // Applied last and with overwrite, so a test can replace any of the variables set above.
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(SORVEL_HEADLESS_PATH)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Only these two ends stay open here. Because the parent has closed its copy of out[1],
    // reading reports end of file once the child is gone.
    stdin_ = in[1];
    stdout_ = out[0];
  }

  // Does not wait for an orderly end: a child that is still there is killed and reaped. After
  // wait_exit() has reaped it, the pid may belong to another process, so exited_ prevents a second
  // kill.
  ~Headless() {
    close_stdin();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  // The newline ends the command, so the line itself must not contain one; json::dump() without
  // indentation escapes those in strings. As SIGPIPE is ignored, writing to a dead agent returns
  // -1 and is reported here, but the failed assertion leaves only this function and the test goes
  // on.
  void send(const std::string& line) {
    std::string whole = line + "\n";
    ASSERT_EQ(::write(stdin_, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
  }
  void send(const json& line) { send(line.dump()); }
  // Without this overload a string literal would convert equally well to std::string and to json,
  // and the call would be ambiguous.
  void send(const char* line) { send(std::string(line)); }

  // Setting -1 makes a second call harmless: the destructor calls this again after a test has
  // already closed the input.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next bridge line (an answer or an event), skipping diagnostic lines.
  std::optional<std::string> next_line() {
    // One deadline for the whole call, so a stream of skipped diagnostic lines cannot prolong the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // A read can bring several lines or a piece of one. With "a\nb\nc" buffered, two calls
      // return "a" and "b", and "c" stays until its newline arrives.
      if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        if (line.starts_with("[")) continue;
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      // Covers both a timeout and an interrupted poll; the loop then works out the remaining time
      // again and gives up when none is left.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      // End of file or an error. An unfinished last line in the buffer is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // On silence the result is a JSON string, so the comparison in the test fails and prints it.
  // Parsing does not throw: an unreadable line gives a discarded value, and the raw text is shown
  // in the failure.
  json next() {
    auto line = next_line();
    if (!line) return "<nothing>";
    auto value = json::parse(*line, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << *line;
    return value;
  }

  // The next answer; events met on the way are kept.
  json answer() {
    for (;;) {
      json line = next();
      if (line.is_object() && line.contains("event")) {
        events.push_back(line);
        continue;
      }
      return line;
    }
  }

  // Hands out events in the order they came, first those that answer() set aside. With none kept
  // it returns the next line whatever it is, so an unexpected answer shows up as a mismatch.
  json event() {
    if (!events.empty()) {
      json e = events.front();
      events.erase(events.begin());
      return e;
    }
    return next();
  }

  // The exit status, or -1 when the process did not end in time.
  int wait_exit() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // A death by signal is told as shells do it: SIGKILL (9) gives 137. It can therefore not
        // be mistaken for a normal exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  // With WNOHANG, waitpid returns 0 for a child that has not ended yet.
  bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void signal(int sig) { ::kill(pid_, sig); }

  // Gives what has been written so far; call wait_exit() first to have all of it.
  std::string stderr_text() const {
    std::ifstream in(stderr_path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<json> events;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool exited_ = false;
  std::string buffer_;
  fs::path stderr_path_;
};

// How a save answers when the keyring cannot be reached (these tests have none).
const std::string kSecretsNotStored =
    "\"error\":\"The settings could not be saved: credential store: ";

// A complete settings record. The password and the refresh token contain the word "secret", so one
// search of a file for that word finds either of them.
json settings(std::string host, std::string token) {
  return {{"obsHost", host},
          {"obsPort", 4455},
          {"obsPassword", "obs-secret"},
          {"sorvelBackendUrl", "ws://localhost:8080"},
          {"accessToken", token},
          {"refreshToken", "refresh-secret"},
          {"launchOnStartup", true}};
}

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    home_ = fs::temp_directory_path() /
            ("sorvel-headless-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  // Lies under the XDG_DATA_HOME that Headless sets for the child, so it must follow any change
  // made there.
  fs::path settings_file() const { return home_ / "data" / "com.sorvel.agent" / "settings.json"; }
  fs::path home_;
};

TEST_F(HeadlessTest, EveryLineGetsOneAnswerWithItsId) {
  Headless agent(home_);
  // The id comes back with whatever JSON type it had, even an object or an empty array. It is null
  // when the line is not a JSON object, so nothing could be taken from it, or when the object has
  // none.
  const std::pair<std::string, json> cases[] = {
      {"not json", {{"id", nullptr}, {"error", "invalid command line"}}},
      {"", {{"id", nullptr}, {"error", "invalid command line"}}},
      {"[1,2]", {{"id", nullptr}, {"error", "invalid command line"}}},
      {"{\"id\":1}", {{"id", 1}, {"error", "invalid command line"}}},
      {"{\"id\":2,\"cmd\":5}", {{"id", 2}, {"error", "invalid command line"}}},
      {"{\"id\":3,\"cmd\":\"get_settings\"} trailing",
       {{"id", nullptr}, {"error", "invalid command line"}}},
      {"{\"id\":{\"a\":[1,\"x\"]},\"cmd\":\"nope\"}",
       {{"id", {{"a", {1, "x"}}}}, {"error", "unknown command: nope"}}},
      {"{\"id\":\"s\",\"cmd\":\"has_pending_sign_in_link\"}", {{"id", "s"}, {"ok", false}}},
      {"{\"cmd\":\"has_pending_sign_in_link\",\"args\":{}}", {{"id", nullptr}, {"ok", false}}},
      {"{\"id\":[],\"cmd\":\"get_settings\",\"args\":7}",
       {{"id", json::array()}, {"error", "invalid arguments: expected an object"}}},
      {"{\"id\":4,\"cmd\":\"save_settings\",\"args\":{}}",
       {{"id", 4}, {"error", "missing argument: settings"}}},
      {"{\"id\":5,\"cmd\":\"open_links\",\"args\":{\"urls\":\"sorvel://auth?token=x\"}}",
       {{"id", 5}, {"error", "invalid argument: urls must be an array of strings"}}},
      {std::string(100000, '[') + std::string(100000, ']'),
       {{"id", nullptr}, {"error", "invalid command line"}}},
  };
  // The message is cut to 80 characters because the deeply nested case is 200000 characters long.
  for (const auto& [line, expected] : cases) {
    agent.send(line);
    EXPECT_EQ(agent.answer(), expected) << line.substr(0, 80);
  }
  json bad = settings("h", "t");
  // A valid JSON integer, but above 65535, the highest port.
  bad["obsPort"] = 70000;
  agent.send(json{{"id", 6}, {"cmd", "save_settings"}, {"args", {{"settings", bad}}}});
  EXPECT_EQ(
      agent.answer(),
      (json{{"id", 6},
            {"error", "invalid argument: settings: obsPort must be an integer from 0 to 65535"}}));
  EXPECT_TRUE(agent.events.empty());
}

TEST_F(HeadlessTest, SettingsCommandsAnswerInInputOrderAndKeepSecretsOutOfTheFile) {
  Headless agent(home_);
  constexpr int kRounds = 30;
  // All 60 commands are sent before any answer is read, so the order below is the agent's own.
  // Round 3, for example, uses ids 6 and 7.
  for (int i = 0; i < kRounds; ++i) {
    agent.send(
        json{{"id", 2 * i},
             {"cmd", "save_settings"},
             {"args", {{"settings", settings("host-" + std::to_string(i), "access-secret")}}}});
    agent.send(json{{"id", 2 * i + 1}, {"cmd", "get_settings"}});
  }
  // Compares raw lines, not parsed values: parsing into json sorts the keys and would hide the
  // order in which they were written.
  for (int i = 0; i < kRounds; ++i) {
    // No keyring here: each save says its secrets were not stored; memory keeps the record.
    EXPECT_THAT(
        agent.next_line().value_or(""),
        ::testing::StartsWith("{\"id\":" + std::to_string(2 * i) + "," + kSecretsNotStored));
    // The settings object keeps its own key order, compactly written.
    EXPECT_EQ(agent.next_line(),
              "{\"id\":" + std::to_string(2 * i + 1) + ",\"ok\":{\"obsHost\":\"host-" +
                  std::to_string(i) +
                  "\",\"obsPort\":4455,\"obsPassword\":\"obs-secret\",\"sorvelBackendUrl\":"
                  "\"ws://localhost:8080\",\"accessToken\":\"access-secret\",\"refreshToken\":"
                  "\"refresh-secret\",\"launchOnStartup\":true}}");
  }
  std::ifstream in(settings_file());
  std::ostringstream text;
  text << in.rdbuf();
  // The rounds run from 0 to 29, so the last save is the one that must be in the file. The space
  // after the colon belongs to the indented form; the bridge writes none.
  EXPECT_NE(text.str().find("\"obsHost\": \"host-29\""), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("secret"), std::string::npos) << text.str();
  agent.send(R"({"id":"q","cmd":"quit"})");
  EXPECT_EQ(agent.answer(), (json{{"id", "q"}, {"ok", nullptr}}));
  EXPECT_EQ(agent.wait_exit(), 0);
}

TEST_F(HeadlessTest, RemoteControlChoicesAreKeptAndThePauseIsNot) {
  const fs::path file = home_ / "data" / "com.sorvel.agent" / "remote-control.json";
  auto state = [](bool paused, std::string profile, bool captures, bool files) {
    return json{{"paused", paused},
                {"profile", std::move(profile)},
                {"protectCaptures", captures},
                {"protectFiles", files},
                {"protectStreamKey", false}};
  };
  {
    Headless agent(home_);
    agent.send(R"({"id":1,"cmd":"get_remote_control"})");
    EXPECT_EQ(agent.answer(), (json{{"id", 1}, {"ok", state(false, "full", false, false)}}));
    agent.send(
        R"({"id":2,"cmd":"set_remote_control","args":{"paused":true,"protectFiles":true,"profile":"producer","protectCaptures":true}})");
    const json on = state(true, "producer", true, true);
    EXPECT_EQ(agent.answer(), (json{{"id", 2}, {"ok", on}}));
    EXPECT_EQ(agent.event(), (json{{"event", "remote-control"}, {"payload", on}}));
    agent.send(R"({"id":3,"cmd":"set_remote_control","args":{"protectStreamKey":"yes"}})");
    EXPECT_EQ(agent.answer(),
              (json{{"id", 3}, {"error", "invalid argument: protectStreamKey must be a boolean"}}));
    agent.send(R"({"id":5,"cmd":"set_remote_control","args":{"profile":"admin","paused":false}})");
    EXPECT_EQ(
        agent.answer(),
        (json{{"id", 5},
              {"error", "profile: expected \"full\", \"producer\", \"view\" or \"custom\""}}));
    agent.send(R"({"id":4,"cmd":"get_activity"})");
    EXPECT_EQ(agent.answer()["ok"], (json{{"counts",
                                           {{"answered", 0},
                                            {"blocked", 0},
                                            {"failed", 0},
                                            {"obs-down", 0},
                                            {"paused", 0},
                                            {"switching", 0}}},
                                          {"entries", json::array()},
                                          {"lastFiveMinutes", 0},
                                          {"total", 0}}));
    agent.send(R"({"id":"q","cmd":"quit"})");
    EXPECT_EQ(agent.answer(), (json{{"id", "q"}, {"ok", nullptr}}));
    EXPECT_EQ(agent.wait_exit(), 0);
  }
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "{\n  \"profile\": \"producer\",\n  \"protectCaptures\": true,\n"
            "  \"protectFiles\": true,\n  \"protectStreamKey\": false\n}");

  // The next start: the profile and the protections are back, the pause is not.
  Headless again(home_);
  again.send(R"({"id":1,"cmd":"get_remote_control"})");
  EXPECT_EQ(again.answer(), (json{{"id", 1}, {"ok", state(false, "producer", true, true)}}));

  // A custom set: "scenes and audio, but not my stream".
  const std::pair<const char*, json> custom[] = {
      {R"({"id":2,"cmd":"set_remote_control","args":{"profile":"custom"}})",
       {{"error", "abilities: required with the \"custom\" profile"}}},
      {R"({"id":2,"cmd":"set_remote_control","args":{"abilities":["scenes"]}})",
       {{"error", "abilities: only with the \"custom\" profile"}}},
      {R"({"id":2,"cmd":"set_remote_control","args":{"profile":"custom","abilities":["scenes","fly"]}})",
       {{"error", "abilities: \"fly\" is not an ability"}}},
      {R"({"id":2,"cmd":"set_remote_control","args":{"profile":"custom","abilities":["audio","state","scenes"]}})",
       {{"ok",
         {{"abilities", {"state", "scenes", "audio"}},
          {"paused", false},
          {"profile", "custom"},
          {"protectCaptures", true},
          {"protectFiles", true},
          {"protectStreamKey", false}}}}},
  };
  for (const auto& [line, expected] : custom) {
    again.send(line);
    json got = again.answer();
    got.erase("id");
    EXPECT_EQ(got, expected) << line;
  }
  std::ifstream custom_file(file);
  std::ostringstream custom_text;
  custom_text << custom_file.rdbuf();
  EXPECT_EQ(
      custom_text.str(),
      "{\n  \"abilities\": [\"state\", \"scenes\", \"audio\"],\n  \"profile\": \"custom\",\n"
      "  \"protectCaptures\": true,\n  \"protectFiles\": true,\n  \"protectStreamKey\": false\n}");
}

TEST_F(HeadlessTest, SignInLinksWaitForAcceptance) {
  Headless agent(home_);
  // The link's account is looked up at the backend: a local address where nothing listens, so
  // it cannot be checked (and nothing here reaches the production service).
  json local = settings("h", "");
  local["sorvelBackendUrl"] = "ws://127.0.0.1:9";
  agent.send(json{{"id", 0}, {"cmd", "save_settings"}, {"args", {{"settings", local}}}});
  // No keyring here: the save says so, and the settings apply for this run all the same.
  EXPECT_THAT(agent.answer().value("error", ""),
              ::testing::StartsWith("The settings could not be saved: credential store: "));
  agent.send(R"({"id":"s","cmd":"get_settings"})");
  // Stops the test here if the local address did not take effect, because the link below would
  // then be looked up somewhere else.
  ASSERT_EQ(agent.answer()["ok"]["sorvelBackendUrl"], "ws://127.0.0.1:9");
  agent.send(
      R"({"id":1,"cmd":"open_links","args":{"urls":["https://x.example/?token=a","sorvel://auth?token=tok%20en&refresh_token=r"]}})");
  EXPECT_EQ(agent.answer(), (json{{"id", 1}, {"ok", nullptr}}));
  const json unchecked = {{"account", nullptr}, {"id", 1}, {"problem", "unreachable"}};
  EXPECT_EQ(agent.event(), (json{{"event", "sign-in-link"}, {"payload", unchecked}}));
  agent.send(R"({"id":"p","cmd":"pending_sign_in_link"})");
  EXPECT_EQ(agent.answer(), (json{{"id", "p"}, {"ok", unchecked}}));
  // The link is known but not accepted, so its token must not be in the settings yet.
  agent.send(R"({"id":2,"cmd":"get_settings"})");
  EXPECT_EQ(agent.answer()["ok"]["accessToken"], "");
  agent.send(R"({"id":3,"cmd":"has_pending_sign_in_link"})");
  EXPECT_EQ(agent.answer(), (json{{"id", 3}, {"ok", true}}));
  agent.send(R"({"id":4,"cmd":"accept_sign_in_link","args":{"id":1}})");
  // Signed in for this run; without a keyring the tokens could not be stored, and it says so.
  EXPECT_THAT(agent.answer().value("error", ""),
              ::testing::StartsWith("The sign-in could not be stored: credential store: "));
  json updated = agent.event();
  EXPECT_EQ(updated["event"], "settings-updated");
  EXPECT_EQ(updated["payload"]["accessToken"], "tok en");
  EXPECT_EQ(updated["payload"]["refreshToken"], "r");
  // Accepting used up the link, so the same id finds nothing to reject.
  agent.send(R"({"id":5,"cmd":"reject_sign_in_link","args":{"id":1}})");
  EXPECT_EQ(agent.answer(), (json{{"id", 5}, {"error", "No pending sign-in link"}}));
  agent.send(R"({"id":6,"cmd":"get_settings"})");
  EXPECT_EQ(agent.answer()["ok"]["accessToken"], "tok en");
}

TEST_F(HeadlessTest, QuitWaitsForQueuedSettingsCommandsAndEndsWithZero) {
  Headless agent(home_);
  agent.send(
      json{{"id", 1}, {"cmd", "save_settings"}, {"args", {{"settings", settings("last", "")}}}});
  agent.send(R"({"id":2,"cmd":"quit"})");
  agent.send(R"({"id":3,"cmd":"get_settings"})");
  // dump() sorts the keys, which puts "error" before "id" in this text.
  EXPECT_THAT(agent.answer().dump(),
              ::testing::StartsWith("{\"error\":\"The settings could not be saved: "));
  EXPECT_EQ(agent.answer(), (json{{"id", 2}, {"ok", nullptr}}));
  EXPECT_EQ(agent.wait_exit(), 0);
  // The command sent after quit gets no answer. The agent has exited, so this returns at end of
  // file and does not use up the wait.
  EXPECT_EQ(agent.next_line(), std::nullopt);
  EXPECT_TRUE(fs::exists(settings_file()));
}

TEST_F(HeadlessTest, EndOfInputDoesNotStopItButSignalsDo) {
  for (int sig : {SIGTERM, SIGINT}) {
    Headless agent(home_);
    agent.send(R"({"id":1,"cmd":"get_settings"})");
    // Closed right after the command was written: what is already in the pipe must still be
    // answered.
    agent.close_stdin();
    EXPECT_EQ(agent.answer()["id"], 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(agent.running());
    agent.signal(sig);
    // Zero means the agent handled the signal itself; dying from SIGTERM would show here as 143.
    EXPECT_EQ(agent.wait_exit(), 0) << sig;
  }
}

TEST_F(HeadlessTest, AnUnreachableCredentialStoreIsReportedOnceAndNeverLosesTheFile) {
  Headless agent(home_);
  for (int i = 0; i < 3; ++i) {
    agent.send(
        json{{"id", i}, {"cmd", "save_settings"}, {"args", {{"settings", settings("h", "t")}}}});
    // Said to the page every time; the line on standard error only once.
    EXPECT_THAT(agent.answer().value("error", ""),
                ::testing::StartsWith("The settings could not be saved: credential store: "));
  }
  agent.send(R"({"id":"q","cmd":"quit"})");
  agent.answer();
  EXPECT_EQ(agent.wait_exit(), 0);
  std::string err = agent.stderr_text();
  const std::string line = "[Store] credential store unavailable: ";
  auto first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  // Searching again from just past the first match finds any repetition.
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("obs-secret"), std::string::npos);
  EXPECT_TRUE(fs::exists(settings_file()));
}

TEST_F(HeadlessTest, ApiKeyFileReplacesTheInstallationsKeyLocation) {
  const std::string valid = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";
  // The accepted key has 43 characters, and the newline after it must not count against it.
  const std::pair<std::string, bool> cases[] = {{valid + "\n", true},
                                                {"short-secret-value", false}};
  for (const auto& [content, accepted] : cases) {
    // The temporary stream is closed at the end of this statement, so the key is on disk before
    // the agent starts. Opening it also truncates the content of the previous case.
    std::ofstream(home_ / "key") << content;
    Headless agent(home_, {"--api-key-file", (home_ / "key").string()});
    agent.send(R"({"id":"q","cmd":"quit"})");
    agent.answer();
    EXPECT_EQ(agent.wait_exit(), 0);
    std::string err = agent.stderr_text();
    // The two sides must agree: no complaint for the accepted key, one for the refused key.
    EXPECT_EQ(err.find("[Store] API key ignored") == std::string::npos, accepted) << err;
    EXPECT_EQ(err.find("short-secret-value"), std::string::npos);
  }
}

TEST_F(HeadlessTest, UnknownOptionsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--verbose"},
      {"--settings-ui", "--settings-port", "0"},
      {"--settings-ui", "--settings-port", "65536"},
      {"--settings-ui", "--settings-port", "80a"},
      {"--settings-ui", "--settings-idle-ms", "-5"},
      {"--settings-ui", "--settings-idle-ms"},
  };
  for (const auto& args : cases) {
    Headless agent(home_, args);
    EXPECT_EQ(agent.wait_exit(), 2) << ::testing::PrintToString(args);
  }
}

}  // namespace
