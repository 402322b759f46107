// sorvel-soak: runs the local service, the headless agent and the fake OBS server, drives
// obs-websocket "Echo" requests through the service's "/dev/obs" gateway, the relay, the agent
// and OBS and back, injects faults at random, and accounts for every request. See kUsage.

#include "net/websocket.hpp"
#include "soak/child.hpp"
#include "soak/fault_proxy.hpp"
#include "soak/ledger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;
using sorvel::soak::Child;
using sorvel::soak::FaultProxy;
using sorvel::soak::Ledger;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Runs an end-to-end soak: it starts a service, a fake OBS and the agent as child processes, puts
// proxies on the agent's two connections, and accounts for the requests it sends at the gateway.
// Soak::run() is the one driving loop; agent status lines and gateway answers arrive on the same
// io_context, update shared counters and the ledger, and cancel wake_ so the loop looks again.
// Steady phases keep a window of requests that must be answered; after a fault that breaks a link,
// excusable ones flow until the links are back and a probe is answered. Failures gather in
// failures_, from which report() makes the exit code.
constexpr auto kAwait = asio::use_awaitable;

constexpr const char* kUsage = R"(usage: sorvel-soak [options]

Starts sorvel-dev-service, fake-obs-server and sorvel-agent-headless (from --bin-dir), with
TCP proxies of its own between the agent and each peer, and sends obs-websocket "Echo"
requests through the service's /dev/obs gateway while it injects faults at random. Every
request is accounted for; the run fails on a request lost while both links were up, answered
twice, answered with another request's data, or a fault the agent did not recover from.

  --requests N        requests to send (default 10000)
  --window N          requests in flight while both links are up (default 32)
  --steady A-B        seconds of undisturbed traffic between faults (default 1-4)
  --faults LIST       comma-separated fault kinds (default: all of them):
                      relay_close_1000 relay_close_1001 relay_drop service_restart
                      obs_close obs_kill obs_stall tcp_cut pause_reading slow_reader
                      relay_freeze
                      (pause_reading: the service or OBS, at random, reads nothing of what
                      the agent sends for 1-20 s; slow_reader: one of them reads it at
                      8-64 KiB/s for 5-20 s; neither may lose a request; relay_freeze: the
                      relay connection carries nothing either way for 5-60 s while its
                      sockets stay open, and the agent must notice within 25 s when it lasts
                      that long, and dial again)
  --no-faults         no faults at all
  --seed N            random seed (default: from the clock; printed)
  --bin-dir DIR       where the three programs are (default: beside sorvel-soak)
  --work-dir DIR      logs and the agent's home (default: a new folder under /tmp)
  --progress SECS     a progress line every SECS seconds (default 30)
  --recover-timeout S a fault the links are not back from within S seconds fails (default 90)
  --rss-tolerance P   allowed RSS growth over the first minute's peak, percent (default 10)
)";

// The defaults of the command line; main() overwrites them before Soak takes its copy. A name that
// stands twice in `faults` is drawn twice as often, and an empty list means that no fault is
// injected.
struct Options {
  std::uint64_t requests = 10000;
  std::uint64_t window = 32;
  double steady_min = 1, steady_max = 4;
  std::vector<std::string> faults = {"relay_close_1000", "relay_close_1001", "relay_drop",
                                     "service_restart",  "obs_close",        "obs_kill",
                                     "obs_stall",        "tcp_cut",          "pause_reading",
                                     "slow_reader",      "relay_freeze"};
  std::uint64_t seed = 0;
  fs::path bin_dir;
  fs::path work_dir;
  double progress = 30;
  double recover_timeout = 90;
  double rss_tolerance = 10;
};

// Which links a fault brings down; the soak waits to see them go down and come back.
struct FaultKind {
  // `relay` and `obs` name the links the agent must report down and then up again before the fault
  // counts as over. With both false and no freeze, run() does not wait for a recovery and steady
  // traffic simply goes on.
  bool relay = false;
  bool obs = false;
  bool excuses = true;  // requests open at that moment may go unanswered
  // The relay path freezes for a while: the relay goes down only if the agent notices first, and
  // the fault is over once the path carries again and the links are up.
  bool freeze = false;
};

// A silent relay path is noticed within this.
constexpr auto kSilenceBound = 25s;

// The values stand in the order relay, obs, excuses, freeze. Stalls and slow readers excuse
// nothing, so requests open during them must still be answered. main() checks names from --faults
// against these keys, which is why run() can use at() without a test; a new default in
// Options::faults needs an entry here too.
const std::map<std::string, FaultKind> kFaultKinds = {
    {"relay_close_1000", {true, false, true}},    {"relay_close_1001", {true, false, true}},
    {"relay_drop", {true, false, true}},          {"service_restart", {true, false, true}},
    {"obs_close", {false, true, true}},           {"obs_kill", {false, true, true}},
    {"obs_stall", {false, false, false}},         {"tcp_cut", {true, true, true}},
    {"pause_reading", {false, false, false}},     {"slow_reader", {false, false, false}},
    {"relay_freeze", {false, false, true, true}},
};

// Binds port 0 so that the system picks a free port, reads the number back and releases it on
// return, so that a child can then bind it.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Cuts to whole milliseconds and prints seconds with two decimals: 1234 ms gives "1.23s".
std::string millis(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fs",
                std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0);
  return buf;
}

// Takes its own copy, so sorting leaves the caller's samples in the order they were recorded. An
// empty list gives "-", as for fault kinds that have no recovery to measure.
std::string summary(std::vector<Clock::duration> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  // The sample at rank q, without interpolation: with 10 samples the median is v[5] and p95 is
  // v[9], the largest, since 9.5 is cut to 9. The min keeps the index inside the list.
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  return "n=" + std::to_string(v.size()) + " min " + millis(v.front()) + " median " +
         millis(at(0.5)) + " p95 " + millis(at(0.95)) + " max " + millis(v.back());
}

// Holds the whole state of a run. There are no locks: the coroutines and callbacks that touch it
// must all run on the io_context's single thread, so anything coming from elsewhere has to be
// posted there first.
class Soak {
 public:
  // Members are initialized in the order of their declaration, so opt_ must stay declared before
  // rng_, which takes its seed from the options already moved into opt_.
  Soak(asio::io_context& io, Options options)
      : io_(io), opt_(std::move(options)), rng_(opt_.seed), wake_(io) {}

  asio::awaitable<int> run();
  // Ends the run early (a signal): the report still comes, the children are stopped.
  void interrupt() {
    interrupted_ = true;
    // The entry in failures_ is what ends the loop in run(), and it also makes the exit code 1, so
    // an interrupted run never passes.
    failures_.push_back("interrupted");
    wake_.cancel();
  }

 private:
  // Children and their events.
  void start_service();
  void start_obs();
  void start_agent();
  void on_agent_line(const std::string& line);
  asio::awaitable<bool> wait_port(std::uint16_t port, Clock::duration limit);
  asio::awaitable<bool> wait_until(std::function<bool()> condition, Clock::duration limit);

  // The driver: one obs-websocket client of the service's gateway.
  asio::awaitable<bool> connect_driver();
  asio::awaitable<void> read_driver(std::shared_ptr<sorvel::net::WsConnection> ws);
  void send_request(bool links_up, bool probe);
  void on_response(const json& message);
  void on_wire(bool upstream, int opcode, std::string_view payload);

  // Faults.
  asio::awaitable<void> inject(const std::string& kind);
  asio::awaitable<bool> admin_close(std::uint16_t code);
  void sample_rss();
  void progress_line();
  int report();

  asio::io_context& io_;
  Options opt_;
  // One generator serves the pads, the choice of faults and their lengths. A repeated seed repeats
  // the sequence of numbers, but which of them goes to which use depends on how many requests were
  // sent in between.
  std::mt19937_64 rng_;
  // The timer that run() and wait_until() sleep on. Events cancel it to end the sleep early.
  // Setting a new expiry also cancels a pending wait, so only one coroutine may sleep on it at a
  // time.
  asio::steady_timer wake_;

  // Chosen once and kept for the whole run: a restarted child must come back on the same port,
  // because the proxies go on forwarding to it.
  std::uint16_t service_port_ = 0, obs_port_ = 0;
  std::unique_ptr<Child> service_, obs_, agent_;
  std::shared_ptr<FaultProxy> relay_proxy_, obs_proxy_;
  int service_starts_ = 0, obs_starts_ = 0;
  // Goes both into the service's user list and into the agent's settings; the two must stay equal
  // for the agent to present a token the service was configured with.
  std::string token_ = "soak-fixed-access-token-0123456789";
  std::string obs_password_ = "soak-obs-password";

  // The agent's link state, from its events.
  bool relay_up_ = false, obs_up_ = false;
  // Running totals that are never reset. run() notes them before a fault and compares later, which
  // shows a link that went down and came back between two looks at relay_up_ or obs_up_.
  std::uint64_t relay_downs_ = 0, obs_downs_ = 0, relay_ups_ = 0, obs_ups_ = 0;
  std::optional<Clock::time_point> relay_up_at_, obs_up_at_;
  std::optional<Clock::time_point> relay_first_down_;  // since the last fault

  std::shared_ptr<sorvel::net::WsConnection> driver_;
  std::uint64_t driver_connections_ = 0;
  Ledger ledger_;
  // Ids of the probes sent since the last disturbing fault that are not yet settled.
  std::set<std::string> probes_;
  bool probe_answered_ = false;
  std::map<std::string, std::uint64_t> refusals_;  // gateway or OBS failures, by comment
  std::uniform_int_distribution<int> pad_length_{4, 48};

  // What passed the relay: correlation ids of requests and how often each was answered.
  std::unordered_map<std::uint64_t, std::uint8_t> wire_;
  std::uint64_t wire_requests_ = 0, wire_answers_ = 0, wire_duplicates_ = 0, wire_unknown_ = 0;

  // Faults and recoveries.
  std::map<std::string, std::uint64_t> injected_;
  std::map<std::string, std::uint64_t> reading_faults_;  // which peer read badly
  // Samples by fault kind, measured from the injection: when the links were up again, and when a
  // probe had been answered.
  std::map<std::string, std::vector<Clock::duration>> link_back_, service_back_;
  // Relay freezes: how long each took to be noticed, and those over before the agent noticed.
  Clock::time_point freeze_end_;
  Clock::duration freeze_length_{};
  std::vector<Clock::duration> freeze_noticed_;
  std::uint64_t freezes_outlasted_ = 0;
  std::vector<std::string> failures_;
  bool interrupted_ = false;

  // Memory of the agent.
  Clock::time_point started_;
  // In kB. The peak of the first minute is the baseline that report() holds the later peak
  // against.
  long rss_start_ = 0, rss_first_minute_peak_ = 0, rss_later_peak_ = 0, rss_end_ = 0;
  Clock::time_point last_progress_;
};

// Used for the first start and for restarts. The new Child is made before the old one is released
// by the assignment, so on a restart the old process must already have been killed and waited for,
// or the port would still be taken.
void Soak::start_service() {
  ++service_starts_;
  service_ = std::make_unique<Child>(
      std::vector<std::string>{(opt_.bin_dir / "sorvel-dev-service").string(), "--port",
                               std::to_string(service_port_), "--address", "127.0.0.1",
                               "--settings", (opt_.work_dir / "service.json").string(),
                               "--ping-interval", "5", "--request-timeout", "30"},
      std::map<std::string, std::string>{}, (opt_.work_dir / "service.log").string());
}

void Soak::start_obs() {
  ++obs_starts_;
  obs_ = std::make_unique<Child>(
      std::vector<std::string>{(opt_.bin_dir / "fake-obs-server").string(), "--port",
                               std::to_string(obs_port_), "--password", obs_password_},
      std::map<std::string, std::string>{}, (opt_.work_dir / "obs.log").string());
}

// Needs both proxies to exist, since their ports go into the settings file. The agent gets the
// proxies' addresses and not those of the service and OBS; a direct address would let its traffic
// pass around the faults.
void Soak::start_agent() {
  // A home inside the work directory keeps the run away from the settings of the user who starts
  // it. XDG_DATA_HOME below must name the same `data` folder the settings file is written to.
  const fs::path home = opt_.work_dir / "home";
  const fs::path data = home / ".local" / "share";
  fs::create_directories(data / "com.sorvel.agent");
  // Secrets in clear text are still read (a file of an older agent); nothing saves here.
  json settings = {{"obsHost", "127.0.0.1"},
                   {"obsPort", obs_proxy_->port()},
                   {"obsPassword", obs_password_},
                   {"sorvelBackendUrl", "ws://127.0.0.1:" + std::to_string(relay_proxy_->port())},
                   {"accessToken", token_},
                   {"refreshToken", ""},
                   {"launchOnStartup", false}};
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // agent starts and reads it.
  std::ofstream(data / "com.sorvel.agent" / "settings.json") << settings.dump(2);
  // Only copies the line and posts it, so on_agent_line() changes the state on the io_context's
  // thread, whichever thread the callback is called on.
  auto post = [this](const std::string& line) {
    asio::post(io_, [this, line] { on_agent_line(line); });
  };
  // No Secret Service in the soak's environment: the store then counts as empty.
  agent_ = std::make_unique<Child>(
      std::vector<std::string>{(opt_.bin_dir / "sorvel-agent-headless").string()},
      std::map<std::string, std::string>{{"HOME", home.string()},
                                         {"XDG_DATA_HOME", data.string()},
                                         {"XDG_CONFIG_HOME", (home / ".config").string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
      (opt_.work_dir / "agent.log").string(), post);
}

// Follows the agent's links from the JSON events among its output lines; lines that do not start
// with '{' or do not parse are skipped. The final cancel lets run() react to a change at once and
// not at its next tick.
void Soak::on_agent_line(const std::string& line) {
  if (line.empty() || line[0] != '{') return;
  json message = json::parse(line, nullptr, false);
  if (!message.is_object() || !message.contains("event")) return;
  const std::string name = message.value("event", "");
  // Reading and comparing as json means that a missing or non-boolean `connected` counts as not
  // connected and does not throw.
  const bool connected = message["payload"].is_object() &&
                         message["payload"].value("connected", json(false)) == json(true);
  const auto now = Clock::now();
  if (name == "relay-status") {
    if (connected) {
      ++relay_ups_;
      relay_up_at_ = now;
    } else {
      ++relay_downs_;
      // Keeps only the first loss since run() cleared it, so failed attempts to dial again do not
      // move the moment at which a freeze was noticed.
      if (!relay_first_down_) relay_first_down_ = now;
    }
    relay_up_ = connected;
  } else if (name == "obs-status") {
    // Only changes of state count for OBS, so a repeated "not connected" is not taken for another
    // loss. The relay branch above counts each event.
    if (connected && !obs_up_) {
      ++obs_ups_;
      obs_up_at_ = now;
    }
    if (!connected && obs_up_) ++obs_downs_;
    obs_up_ = connected;
  }
  wake_.cancel();
}

// Tries to connect until something accepts, with a new socket each time and 50 ms between tries.
// The connection made is closed at once. False means that the limit passed.
asio::awaitable<bool> Soak::wait_port(std::uint16_t port, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    tcp::socket s(io_);
    error_code ec;
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                             asio::redirect_error(kAwait, ec));
    if (!ec) co_return true;
    asio::steady_timer t(io_, 50ms);
    co_await t.async_wait(asio::redirect_error(kAwait, ec));
  }
  co_return false;
}

// Tests the condition before the deadline, so one that already holds succeeds even with no time
// left. It looks again at least every 50 ms, so a change that cancels nothing, or a cancel that
// comes while nobody sleeps, costs one tick at most.
asio::awaitable<bool> Soak::wait_until(std::function<bool()> condition, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= end) co_return false;
    wake_.expires_after(50ms);
    error_code ec;
    // A cancelled timer reports an error; taking it into `ec` makes an early wake-up an ordinary
    // pass of the loop and not an exception.
    co_await wake_.async_wait(asio::redirect_error(kAwait, ec));
  }
  co_return true;
}

// Performs the obs-websocket handshake: Hello from the server, Identify (op 1) from here,
// Identified (op 2) back. driver_ is set only after that, so send_request() cannot send before the
// session is identified. The connection goes straight to the service, not through a proxy.
asio::awaitable<bool> Soak::connect_driver() {
  sorvel::net::WsConnectOptions options;
  options.timeout = 10s;
  auto result = co_await sorvel::net::ws_connect(
      "ws://127.0.0.1:" + std::to_string(service_port_) + "/dev/obs", options);
  if (!result) co_return false;
  auto ws = result.connection;
  auto hello = co_await ws->read(Clock::now() + 10s);
  json identify = {{"op", 1}, {"d", {{"rpcVersion", 1}}}};
  co_await ws->write_text(identify.dump());
  auto identified = co_await ws->read(Clock::now() + 10s);
  json id = json::parse(identified.data, nullptr, false);
  // One test for both reads: a missing Hello, a failed read or text that does not parse (a
  // discarded value, not an object) all end here.
  if (!hello.is_text() || !identified.is_text() || !id.is_object() || id.value("op", -1) != 2) {
    ws->drop();
    co_return false;
  }
  driver_ = ws;
  ++driver_connections_;
  asio::co_spawn(io_, read_driver(ws), asio::detached);
  co_return true;
}

// Reads one gateway connection to its end and hands each RequestResponse (op 7) to on_response().
// Anything but a text frame ends the loop. It holds its own reference, so the connection outlives
// a change of driver_.
asio::awaitable<void> Soak::read_driver(std::shared_ptr<sorvel::net::WsConnection> ws) {
  for (;;) {
    auto frame = co_await ws->read();
    if (!frame.is_text()) break;
    json message = json::parse(frame.data, nullptr, false);
    if (message.is_object() && message.value("op", -1) == 7) on_response(message);
  }
  // Clears driver_ only if it is still this connection, so a reader that ends late does not throw
  // away a newer one. An empty driver_ is what makes run() connect again.
  if (driver_ == ws) driver_.reset();
  wake_.cancel();
}

// Enters one Echo request in the ledger and then queues its write. `links_up` makes it one that
// must be answered; `probe` makes its answer a sign of recovery. Without a driver nothing is
// entered, so the ledger holds no request that had no connection to go out on.
void Soak::send_request(bool links_up, bool probe) {
  if (!driver_) return;
  // Data of its own for every request, so an answer carrying another's data shows.
  const std::uint64_t n = ledger_.counts().sent;
  std::string pad(static_cast<std::size_t>(pad_length_(rng_)), 'x');
  for (auto& c : pad) c = static_cast<char>('a' + rng_() % 26);
  // The ledger compares the dumped text. nlohmann's json keeps object keys sorted, so an echo with
  // the same content dumps to the same string whatever order its keys arrive in.
  json data = {{"n", n}, {"pad", pad}};
  const std::string id = ledger_.add(links_up, data.dump());
  if (probe) probes_.insert(id);
  json request = {{"op", 6},
                  {"d", {{"requestType", "Echo"}, {"requestId", id}, {"requestData", data}}}};
  auto ws = driver_;
  asio::co_spawn(
      io_,
      [ws, text = request.dump()]() mutable -> asio::awaitable<void> {
        co_await ws->write_text(std::move(text));
      },
      asio::detached);
}

// Settles one answer in the ledger. A duplicate, crossed or unknown answer is a failure at once
// and so ends the loop in run(). A refusal is not: if the request had to be answered, the ledger
// counts it as lost and report() fails the run on that.
void Soak::on_response(const json& message) {
  const json& d = message["d"];
  if (!d.is_object() || !d.contains("requestId") || !d["requestId"].is_string()) {
    failures_.push_back("a response without a requestId: " + message.dump());
    return;
  }
  const std::string id = d["requestId"].get<std::string>();
  const json status = d.value("requestStatus", json::object());
  const bool ok = status.is_object() && status.value("result", false) == true;
  Ledger::Outcome outcome;
  if (ok) {
    const json data = d.value("responseData", json());
    outcome = ledger_.answer(id, data.dump());
  } else {
    // The gateway had no agent or no answer in time, or OBS refused: not answered.
    ++refusals_[status.is_object() ? status.value("comment", std::string("?")) : "?"];
    outcome = ledger_.refuse(id);
  }
  if (outcome == Ledger::Outcome::duplicate) failures_.push_back("answered twice: " + id);
  if (outcome == Ledger::Outcome::crossed) failures_.push_back("crossed: " + id);
  if (outcome == Ledger::Outcome::unknown) failures_.push_back("unknown id: " + id);
  // The erase stands first so that a probe is forgotten once it is settled in any way. A refused
  // probe proves nothing, and run() sends another.
  if (probes_.erase(id) && ok && outcome == Ledger::Outcome::ok) probe_answered_ = true;
  // A settled request may have freed a place in the window, so run() is woken to fill it without
  // waiting for its tick.
  wake_.cancel();
}

// Counts each query on the relay path a second time, independently of the ledger. Requests go from
// the service to the agent (`upstream` false) and answers come back the other way. Only text
// messages (opcode 1) with a string correlationId matter.
void Soak::on_wire(bool upstream, int opcode, std::string_view payload) {
  if (opcode != 1) return;
  json message = json::parse(payload, nullptr, false);
  if (!message.is_object()) return;
  auto corr = message.find("correlationId");
  if (corr == message.end() || !corr->is_string()) return;
  const std::uint64_t key = std::hash<std::string>{}(corr->get<std::string>());
  if (!upstream && message.contains("requestType")) {
    ++wire_requests_;
    // emplace leaves an existing entry alone, so a request that passes again under the same id
    // does not clear its count of answers.
    wire_.emplace(key, 0);
  } else if (upstream && message.value("type", "") == "query_response") {
    ++wire_answers_;
    auto it = wire_.find(key);
    if (it == wire_.end()) {
      ++wire_unknown_;
    } else if (++it->second > 1) {
      ++wire_duplicates_;
    }
  }
}

// Asks the service itself to close the relay connection, over a plain HTTP request to its own
// port, so the Close frame really comes from the service and not from the proxy.
asio::awaitable<bool> Soak::admin_close(std::uint16_t code) {
  tcp::socket s(io_);
  error_code ec;
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service_port_),
                           asio::redirect_error(kAwait, ec));
  if (ec) co_return false;
  const std::string body = json{{"code", code}}.dump();
  const std::string request =
      "POST /dev/admin/relay/close HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await asio::async_write(s, asio::buffer(request), asio::redirect_error(kAwait, ec));
  std::string answer;
  // "Connection: close" lets the end of the stream mark the end of the answer. The read therefore
  // normally finishes with an end-of-file error, which is why `ec` is not looked at and the status
  // line alone decides.
  co_await asio::async_read(s, asio::dynamic_buffer(answer), asio::redirect_error(kAwait, ec));
  co_return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// Sets off one fault. It returns once the fault is under way, not once it is over: the timed ones
// run on in the proxy, while the restarts return only when the new process accepts connections.
// Answers and agent events go on arriving during the waits in here.
asio::awaitable<void> Soak::inject(const std::string& kind) {
  ++injected_[kind];
  std::uniform_int_distribution<int> ms(0, 1000);
  error_code ec;
  if (kind == "relay_close_1000" || kind == "relay_close_1001") {
    if (!co_await admin_close(kind == "relay_close_1000" ? 1000 : 1001)) {
      failures_.push_back("the service's admin close failed");
    }
  } else if (kind == "relay_drop") {
    relay_proxy_->cut();
  } else if (kind == "service_restart") {
    service_->signal(SIGKILL);
    // The old process must be gone before start_service() takes its port again. The pause of 0 to
    // 1 s leaves a time in which the agent finds nobody listening.
    service_->wait();
    asio::steady_timer t(io_, std::chrono::milliseconds(ms(rng_)));
    co_await t.async_wait(asio::redirect_error(kAwait, ec));
    start_service();
    if (!co_await wait_port(service_port_, 20s)) failures_.push_back("the service did not restart");
  } else if (kind == "obs_close") {
    obs_proxy_->close_from_upstream(1001);
  } else if (kind == "obs_kill") {
    obs_->signal(SIGKILL);
    obs_->wait();
    // OBS stays away for 0.5 to 2.5 s (500 + 2 * 1000 ms).
    asio::steady_timer t(io_, std::chrono::milliseconds(500 + 2 * ms(rng_)));
    co_await t.async_wait(asio::redirect_error(kAwait, ec));
    start_obs();
    if (!co_await wait_port(obs_port_, 20s)) failures_.push_back("OBS did not restart");
  } else if (kind == "obs_stall") {
    // At most 5 s (1000 + 4 * 1000 ms). The link is not expected to go down, and the requests held
    // back must still be answered.
    obs_proxy_->stall(std::chrono::milliseconds(1000 + 4 * ms(rng_)));
  } else if (kind == "tcp_cut") {
    relay_proxy_->cut();
    obs_proxy_->cut();
  } else if (kind == "relay_freeze") {
    // 5 to 60 s (5000 + 55 * 1000 ms), so some freezes outlast the 25 s of kSilenceBound and
    // others end before it. run() needs both the length and the end to judge this fault.
    const auto length = std::chrono::milliseconds(5000 + 55 * ms(rng_));
    freeze_length_ = length;
    freeze_end_ = Clock::now() + length;
    relay_proxy_->freeze(length);
  } else if (kind == "pause_reading" || kind == "slow_reader") {
    // The proxy in front of a peer plays that peer: when relay_proxy_ reads badly, the agent sees
    // a service that does not take its data.
    const bool service_side = std::bernoulli_distribution(0.5)(rng_);
    FaultProxy& peer = service_side ? *relay_proxy_ : *obs_proxy_;
    ++reading_faults_[kind + (service_side ? " by the service" : " by OBS")];
    if (kind == "pause_reading") {
      peer.pause_reading(std::chrono::milliseconds(1000 + 19 * ms(rng_)));
    } else {
      const std::size_t rate = std::uniform_int_distribution<std::size_t>(8, 64)(rng_) * 1024;
      peer.read_slowly(rate, std::chrono::milliseconds(5000 + 15 * ms(rng_)));
    }
  }
}

// Samples the agent's memory and files it by the time since started_. Values of zero or less are
// ignored, so a failed reading cannot become the start or the end value.
void Soak::sample_rss() {
  const long rss = agent_->rss_kb();
  if (rss <= 0) return;
  if (rss_start_ == 0) rss_start_ = rss;
  if (Clock::now() - started_ < 60s) {
    rss_first_minute_peak_ = std::max(rss_first_minute_peak_, rss);
  } else {
    rss_later_peak_ = std::max(rss_later_peak_, rss);
  }
  rss_end_ = rss;
}

void Soak::progress_line() {
  const auto& c = ledger_.counts();
  const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
  std::uint64_t faults = 0;
  for (auto& [k, n] : injected_) faults += n;
  std::printf(
      "soak: %.0fs sent %llu answered %llu unanswered(link down) %llu faults %llu "
      "rate %.0f/s agent rss %ld kB\n",
      secs, static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.answered),
      static_cast<unsigned long long>(c.refused_link_down), static_cast<unsigned long long>(faults),
      secs > 0 ? c.sent / secs : 0.0, rss_end_);
  std::fflush(stdout);
}

// Sets everything up, drives traffic and faults, then settles the ledger. The order of the start
// matters: the proxies need the port of the service and of OBS, and the agent needs the ports of
// the proxies. Returns 2 if the setup fails, else what report() returns.
asio::awaitable<int> Soak::run() {
  fs::create_directories(opt_.work_dir);
  std::printf("soak: seed %llu, work dir %s\n", static_cast<unsigned long long>(opt_.seed),
              opt_.work_dir.c_str());
  json config = {{"access_token_lifetime_seconds", 900},
                 {"refresh_token_lifetime_seconds", 86400},
                 {"users",
                  {{{"uuid", "7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                    {"username", "soak"},
                    {"email", "soak@sorvel.dev"},
                    {"password", "soak-password"},
                    {"fixed_access_token", token_},
                    {"fixed_refresh_token", "soak-fixed-refresh-token-0123456789"}}}}};
  std::ofstream(opt_.work_dir / "service.json") << config.dump(2);

  service_port_ = free_port();
  obs_port_ = free_port();
  start_service();
  start_obs();
  if (!co_await wait_port(service_port_, 30s) || !co_await wait_port(obs_port_, 30s)) {
    std::printf("soak: FAIL: the service or OBS did not start (see %s)\n", opt_.work_dir.c_str());
    co_return 2;
  }
  // Only this proxy has an observer: the correlation ids that on_wire() counts travel on the relay
  // path.
  relay_proxy_ =
      FaultProxy::start(io_.get_executor(), service_port_,
                        [this](bool up, int op, std::string_view p) { on_wire(up, op, p); });
  obs_proxy_ = FaultProxy::start(io_.get_executor(), obs_port_);
  start_agent();
  if (!co_await wait_until([&] { return relay_up_ && obs_up_; }, 60s) ||
      !co_await connect_driver()) {
    std::printf("soak: FAIL: the agent did not connect both links (see %s)\n",
                opt_.work_dir.c_str());
    co_return 2;
  }
  // Time counts from here, with both links and the driver up, so neither the rate nor the first
  // minute of memory includes the start.
  started_ = last_progress_ = Clock::now();
  Clock::time_point last_rss = started_;
  sample_rss();

  std::uniform_real_distribution<double> steady(opt_.steady_min, opt_.steady_max);
  auto steady_end = [&] {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(steady(rng_)));
  };
  Clock::time_point next_fault = steady_end();
  bool disturbed = false;
  std::string fault;
  Clock::time_point fault_at;
  std::uint64_t relay_downs_at = 0, obs_downs_at = 0;
  Clock::time_point last_slow_send, last_probe;

  // The first failure ends the traffic, so the logs stop close to its cause; the report still
  // follows.
  while (ledger_.counts().sent < opt_.requests && failures_.empty()) {
    const auto now = Clock::now();
    // A child that dies on its own (a sanitizer report, a crash) fails the run; see its log.
    const std::pair<Child*, const char*> children[] = {
        {agent_.get(), "agent"}, {service_.get(), "service"}, {obs_.get(), "fake OBS"}};
    for (auto [child, name] : children) {
      if (!child->running()) failures_.push_back(std::string("the ") + name + " exited on its own");
    }
    if (now - last_rss >= 10s) {
      sample_rss();
      last_rss = now;
    }
    if (opt_.progress > 0 && now - last_progress_ >= std::chrono::duration<double>(opt_.progress)) {
      progress_line();
      last_progress_ = now;
    }
    if (!driver_ && !co_await connect_driver()) {
      // The service is away (restarting): requests cannot even be sent now.
      asio::steady_timer t(io_, 100ms);
      error_code ec;
      co_await t.async_wait(asio::redirect_error(kAwait, ec));
      if (!disturbed) failures_.push_back("the gateway connection broke with no fault");
      continue;
    }

    if (!disturbed) {
      // The window counts only requests that must be answered, so those excused by a fault take no
      // place in it. driver_ belongs to the condition because send_request() enters nothing
      // without one, and the loop would then not end.
      while (ledger_.open_protected() < opt_.window && ledger_.counts().sent < opt_.requests &&
             driver_) {
        send_request(/*links_up=*/true, /*probe=*/false);
      }
      // The list must not be empty here: size() - 1 would wrap round to a huge upper bound.
      if (!opt_.faults.empty() && now >= next_fault) {
        std::uniform_int_distribution<std::size_t> pick(0, opt_.faults.size() - 1);
        fault = opt_.faults[pick(rng_)];
        const FaultKind kind = kFaultKinds.at(fault);
        // The counters are noted and relay_first_down_ cleared before inject(), because the agent
        // may report the loss while inject() is still waiting, and that event has to count for
        // this fault.
        relay_downs_at = relay_downs_;
        obs_downs_at = obs_downs_;
        fault_at = Clock::now();
        relay_first_down_.reset();
        // Before the injection, so a request that is refused or lost while the fault is being set
        // off is already excused.
        if (kind.excuses) ledger_.fault();
        co_await inject(fault);
        if (kind.relay || kind.obs || kind.freeze) {
          disturbed = true;
          probe_answered_ = false;
          // Forgets earlier probes, so a late answer to one of them cannot pass for a recovery
          // from this fault.
          probes_.clear();
        } else {
          // Drawn from now and not from the end of a stall or slow reading, so the next fault may
          // fall while this one still runs: after 4 s, say, into a pause of 20 s.
          next_fault = steady_end();
        }
      }
    } else {
      const FaultKind kind = kFaultKinds.at(fault);
      // That the links are up is not enough: just after the injection the agent may not have
      // noticed anything yet. The counters must have moved for each link the fault breaks, and a
      // frozen path must have thawed.
      const bool links_back =
          relay_up_ && obs_up_ && (!kind.relay || relay_downs_ > relay_downs_at) &&
          (!kind.obs || obs_downs_ > obs_downs_at) && (!kind.freeze || now >= freeze_end_);
      // Only a freeze longer than the bound can be judged: one of 30 s that is unnoticed after 25
      // s fails, one of 20 s is never held against the agent.
      if (kind.freeze && freeze_length_ > kSilenceBound && !relay_first_down_ &&
          now - fault_at > kSilenceBound) {
        failures_.push_back("a frozen relay path was not noticed within 25 s");
      }
      // While a link is down, a trickle of requests that may stay unanswered.
      if (now - last_slow_send >= 50ms) {
        send_request(false, false);
        last_slow_send = now;
      }
      // Probes go out at most once a second, and only once the links look up. They are not
      // protected, so one that gets lost costs a second and not the run.
      if (links_back && now - last_probe >= 1s) {
        send_request(false, /*probe=*/true);
        last_probe = now;
      }
      if (links_back && probe_answered_) {
        if (kind.freeze && relay_first_down_) {
          freeze_noticed_.push_back(*relay_first_down_ - fault_at);
        } else if (kind.freeze) {
          ++freezes_outlasted_;
        }
        const bool relay_went = kind.relay || (kind.freeze && relay_first_down_);
        // The later of the links that went down; one that did not go down counts from the fault
        // itself. After a tcp_cut with OBS back at 0.8 s and the relay at 1.2 s this gives 1.2 s,
        // and a freeze the agent did not notice gives 0.
        auto up_at =
            std::max(relay_went ? *relay_up_at_ : fault_at, kind.obs ? *obs_up_at_ : fault_at);
        link_back_[fault].push_back(up_at - fault_at);
        service_back_[fault].push_back(Clock::now() - fault_at);
        disturbed = false;
        next_fault = steady_end();
      } else if (now - fault_at > std::chrono::duration<double>(opt_.recover_timeout)) {
        failures_.push_back("no recovery from " + fault + " within " +
                            std::to_string(static_cast<int>(opt_.recover_timeout)) + "s (relay " +
                            (relay_up_ ? "up" : "down") + ", obs " + (obs_up_ ? "up" : "down") +
                            ")");
      }
    }
    // The longest sleep between two looks. It is shorter after a fault, as the trickle every 50 ms
    // hangs on it.
    wake_.expires_after(disturbed ? 20ms : 100ms);
    error_code ec;
    co_await wake_.async_wait(asio::redirect_error(kAwait, ec));
  }

  // Let what is in flight come home: the gateway answers every request within its time limit.
  if (!interrupted_) co_await wait_until([&] { return ledger_.open() == 0; }, 40s);
  sample_rss();
  co_return report();
}

// Closes the ledger, prints the totals and adds the failures that can only be judged at the end.
// Returns 0 if there is none, else 1.
int Soak::report() {
  const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
  const auto c = ledger_.finish();
  std::printf("\nsoak: %llu requests in %.0fs (%.0f/s), seed %llu\n",
              static_cast<unsigned long long>(c.sent), secs, c.sent / std::max(secs, 1.0),
              static_cast<unsigned long long>(opt_.seed));
  std::printf("  answered with its own id and data  %llu (of which after a fault %llu)\n",
              static_cast<unsigned long long>(c.answered),
              static_cast<unsigned long long>(c.answered_after_fault));
  std::printf(
      "  unanswered, a link was down        %llu (gateway refusals %llu, never answered "
      "%llu)\n",
      static_cast<unsigned long long>(c.refused_link_down + c.unanswered_link_down),
      static_cast<unsigned long long>(c.refused_link_down),
      static_cast<unsigned long long>(c.unanswered_link_down));
  std::printf("  lost while both links were up      %llu\n",
              static_cast<unsigned long long>(c.lost_while_up));
  std::printf("  answered twice                     %llu\n",
              static_cast<unsigned long long>(c.duplicated));
  std::printf("  crossed (another request's data)   %llu\n",
              static_cast<unsigned long long>(c.crossed));
  std::printf("  answers to unknown ids             %llu\n",
              static_cast<unsigned long long>(c.unknown));
  std::printf("  relay wire: %llu requests, %llu query responses, %llu duplicated, %llu unknown\n",
              static_cast<unsigned long long>(wire_requests_),
              static_cast<unsigned long long>(wire_answers_),
              static_cast<unsigned long long>(wire_duplicates_),
              static_cast<unsigned long long>(wire_unknown_));
  for (const auto& [comment, n] : refusals_) {
    std::printf("  refusal \"%s\": %llu\n", comment.c_str(), static_cast<unsigned long long>(n));
  }
  std::printf("  gateway connections %llu, service starts %d, OBS starts %d\n",
              static_cast<unsigned long long>(driver_connections_), service_starts_, obs_starts_);
  std::printf(
      "  agent events: relay up %llu down %llu, obs up %llu down %llu\n",
      static_cast<unsigned long long>(relay_ups_), static_cast<unsigned long long>(relay_downs_),
      static_cast<unsigned long long>(obs_ups_), static_cast<unsigned long long>(obs_downs_));
  std::printf("  faults (links back / requests answered again, from the fault):\n");
  for (const auto& [kind, n] : injected_) {
    // Kinds with no recovery to measure, such as obs_stall, have no samples here and show "-". The
    // empty string with a width of 27 only indents the second line.
    std::printf("    %-17s %5llu  links %s\n%27s answers %s\n", kind.c_str(),
                static_cast<unsigned long long>(n), summary(link_back_[kind]).c_str(), "",
                summary(service_back_[kind]).c_str());
  }
  if (injected_.count("relay_freeze")) {
    std::printf("    relay freezes noticed by the agent: %s; over before it noticed: %llu\n",
                summary(freeze_noticed_).c_str(),
                static_cast<unsigned long long>(freezes_outlasted_));
  }
  for (const auto& [what, n] : reading_faults_) {
    std::printf("    %s: %llu\n", what.c_str(), static_cast<unsigned long long>(n));
  }
  const long first = rss_first_minute_peak_ ? rss_first_minute_peak_ : rss_start_;
  std::printf(
      "  agent RSS: start %ld kB, first minute peak %ld kB, later peak %ld kB, end %ld kB\n",
      rss_start_, first, rss_later_peak_, rss_end_);
  // With a first peak of 50000 kB and a tolerance of 10, more than 55000 kB fails. In a run
  // shorter than a minute the later peak stays 0 and the test cannot fail.
  if (rss_later_peak_ > first * (100 + opt_.rss_tolerance) / 100) {
    failures_.push_back("agent RSS grew beyond the first minute's peak");
  }
  if (c.lost_while_up || c.duplicated || c.crossed || c.unknown) {
    failures_.push_back("requests lost, duplicated or crossed");
  }
  if (wire_duplicates_ || wire_unknown_) failures_.push_back("duplicated or unknown on the wire");
  if (failures_.empty()) {
    std::printf("soak: PASS\n");
    return 0;
  }
  std::set<std::string> shown;
  for (const auto& f : failures_) {
    // Equal messages are shown once, and no more than 20 different ones.
    if (shown.insert(f).second && shown.size() <= 20) std::printf("soak: FAIL: %s\n", f.c_str());
  }
  return 1;
}

// Reads "1-4" as 1 and 4, and "3" as 3 and 3. False for text that is no number, for a leading
// minus (nothing stands before the dash) and for a range that runs backwards, which the
// distribution in run() does not allow.
bool parse_range(const std::string& text, double& a, double& b) {
  auto dash = text.find('-');
  try {
    a = std::stod(text.substr(0, dash));
    b = dash == std::string::npos ? a : std::stod(text.substr(dash + 1));
  } catch (...) {
    return false;
  }
  return a >= 0 && b >= a;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  opt.seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  // The path of the running program itself, so the other programs are found beside it whatever the
  // current directory is.
  opt.bin_dir = fs::read_symlink("/proc/self/exe").parent_path();
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the value after an option and moves `i` past it. `a` still names the option, so the
    // messages below can quote it.
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return args[++i];
    };
    try {
      if (a == "--requests") {
        opt.requests = std::stoull(next());
      } else if (a == "--window") {
        opt.window = std::max<std::uint64_t>(1, std::stoull(next()));
      } else if (a == "--steady") {
        // Thrown so that a bad range ends in the same handler as the errors of stoull and stod: a
        // message and exit code 2.
        if (!parse_range(next(), opt.steady_min, opt.steady_max)) throw std::invalid_argument(a);
      } else if (a == "--faults") {
        opt.faults.clear();
        std::stringstream list(next());
        for (std::string f; std::getline(list, f, ',');) {
          if (!kFaultKinds.count(f)) throw std::invalid_argument("unknown fault " + f);
          opt.faults.push_back(f);
        }
      } else if (a == "--no-faults") {
        opt.faults.clear();
      } else if (a == "--seed") {
        opt.seed = std::stoull(next());
      } else if (a == "--bin-dir") {
        opt.bin_dir = next();
      } else if (a == "--work-dir") {
        opt.work_dir = next();
      } else if (a == "--progress") {
        opt.progress = std::stod(next());
      } else if (a == "--recover-timeout") {
        opt.recover_timeout = std::stod(next());
      } else if (a == "--rss-tolerance") {
        opt.rss_tolerance = std::stod(next());
      } else {
        std::cerr << kUsage;
        return a == "--help" || a == "-h" ? 0 : 2;
      }
    } catch (const std::exception& e) {
      std::cerr << "invalid " << a << " (" << e.what() << ")\n";
      return 2;
    }
  }
  if (opt.work_dir.empty()) {
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/sorvel-soak.XXXXXX";
    if (!mkdtemp(pattern)) return 2;
    opt.work_dir = pattern;
  }
  // Children are killed and connections reset on purpose; without this, a write to a closed socket
  // or pipe could end the soak by signal.
  signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  // Declared after `io`, so it is destroyed first, while the io_context its timer and sockets
  // belong to still exists.
  Soak soak(io, opt);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const error_code& ec, int) {
    if (!ec) soak.interrupt();
  });
  // Stays 2 unless run() finishes without an exception.
  int rc = 2;
  asio::co_spawn(io, soak.run(), [&](std::exception_ptr e, int result) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::printf("soak: FAIL: %s\n", ex.what());
      }
    }
    rc = e ? 2 : result;
    signals.cancel();
    // The proxies and the driver's reader may still have work pending, so io.run() would not
    // return by itself.
    io.stop();
  });
  io.run();
  return rc;
}
