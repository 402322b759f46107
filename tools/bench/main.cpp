// sorvel-bench: the agent's relay path against a direct connection to the same OBS, side by
// side in one run: the same requests, with 1 and with 32 in flight, on both paths in turn.
//
//   sorvel-bench [--via relay|service|both] [--obs-url ws://127.0.0.1:4455 --obs-password PW]
//                [--requests N] [--rounds R] [--request-type GetVersion] [--idle-seconds S]
//                [--screenshot [--screenshot-bytes N] [--source NAME]] [--bin DIR]
//
// --screenshot measures the heaviest thing a remote producer asks for instead: GetSourceScreenshot
// answers with N bytes of Base64 (1 MiB by default; our fake OBS sends that much, a real OBS
// what the source gives), 1 and 8 in flight, 200 requests per cell and round unless told, and
// the relays' CPU time per MiB relayed.
//
// Two ways through the agent (--via; both by default, relay first):
//   relay    the bench itself plays the service's relay endpoint: it signs a fresh
//            sorvel-agent-headless in to its own loopback server and sends the requests over
//            the relay (bench -> agent -> OBS and back), no other process in the path.
//   service  one obs-websocket client talks to the local service's "/dev/obs" (bench ->
//            sorvel-dev-service -> agent -> OBS and back).
// Against each: one obs-websocket client of the bench straight to the same OBS. The relay mode
// also sends the direct client's requests through a third path, a process that only copies bytes
// (sorvel-bench --forward: two blocking threads, no WebSocket, no JSON): what any relay process
// in the path costs on this machine, the floor under the agent's figures, and, where Node.js
// and the page's `ws` package are installed, a fourth: a relay agent written the usual way in
// Node.js (tools/bench/node_relay.cjs) on a relay endpoint of its own, the yardstick a streamer
// could script themselves.
//
// Without --obs-url it starts our instant-answer fake-obs-server. The programs it starts come
// from --bin (default: beside this program); their output goes to files, so that no reader of
// ours wakes up for each line they write. The agent runs with a temporary HOME and no session
// bus, so its tokens stay in its memory.
//
// Per mode it prints one table (median, p90, p99 round trip in microseconds, throughput, failed
// requests) with a row per path and number in flight, the ratios ("added median (agent -
// direct)" in microseconds, "throughput relayed/direct" in percent) and the agent's figures:
// idle RSS and context switches, peak RSS (VmHWM) under the load, CPU time (utime + stime) per
// relayed request over the measured requests. Exit code 1 when any request failed.

#include "bench/child_process.hpp"
#include "bench/obs_ws_client.hpp"
#include "bench/relay_endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvel::bench::ChildProcess;
using sorvel::bench::ObsWsClient;
using sorvel::bench::RelayEndpoint;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kStartBound = 30s;
constexpr auto kCallBound = 10s;

struct Options {
  std::string via = "both";
  std::string obs_url;
  std::string obs_password;
  int requests = 2000;
  int rounds = 3;
  std::string request_type = "GetVersion";
  int idle_seconds = 5;
  fs::path bin;
  bool screenshot = false;
  std::size_t screenshot_bytes = 1024 * 1024;
  std::string source = "Scene";
  std::optional<json> request_data;  // GetSourceScreenshot's
  int in_flight[2] = {1, 32};
};

// Thrown for anything that ends the run; main reports it once the children are stopped.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& text) {
  throw Failure(text);
}

fs::path program_dir() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

std::string output_of(const ChildProcess& child) {
  std::string out;
  for (auto& line : child.lines()) out += "\n  " + line;
  return out;
}

// The first capture of the first output line that matches.
std::string wait_for(ChildProcess& child, const std::string& pattern, const std::string& what) {
  std::regex re(pattern);
  std::smatch match;
  auto line = child.wait_line([&](const std::string& l) { return std::regex_search(l, re); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(kStartBound));
  if (!line) {
    fail("no " + what + " within " + std::to_string(kStartBound.count()) +
         " s; output:" + output_of(child));
  }
  std::regex_search(*line, match, re);
  return match.size() > 1 ? match[1].str() : *line;
}

// Polls a condition on the bench's own side until it holds or the start bound passes.
void wait_until(const std::function<bool()>& done, const std::string& what,
                const ChildProcess& agent) {
  const auto deadline = Clock::now() + kStartBound;
  while (!done()) {
    if (Clock::now() >= deadline) {
      fail("no " + what + " within " + std::to_string(kStartBound.count()) +
           " s; agent output:" + output_of(agent));
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The bench's own thread for every client, server and measurement; stopped and joined on the
// way out, also when a failure unwinds.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};

  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }
};

// --forward PORT: accepts on 127.0.0.1 and copies bytes both ways to 127.0.0.1:PORT, one blocking
// thread per direction: the least a relay process can do.
int run_forwarder(int target_port) {
  auto no_delay = [](int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  };
  auto loopback = [](int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  };
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = loopback(0);
  socklen_t size = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    std::perror("sorvel-bench --forward");
    return 1;
  }
  std::printf("forwarding on %d\n", ntohs(at.sin_port));
  std::fflush(stdout);
  auto pump = [](int from, int to) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
        if (w <= 0) return;
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  };
  for (;;) {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    no_delay(client);
    int server = no_delay(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in target = loopback(target_port);
    if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    std::thread(pump, client, server).detach();
    std::thread(pump, server, client).detach();
  }
}

struct Obs {
  std::string url;
  std::string host;
  int port = 0;
  std::string password;
  bool fake = false;
};

// sorvel-agent-headless with a data folder of its own under `dir`, pointed at OBS and at the
// backend, signed in (so that its relay dials the backend) and connected to OBS.
std::unique_ptr<ChildProcess> start_agent(const Options& options, const fs::path& dir,
                                          const std::string& backend_url, const Obs& obs) {
  fs::create_directories(dir);
  std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                            {"XDG_DATA_HOME", (dir / "data").string()},
                                            {"XDG_CONFIG_HOME", (dir / "config").string()},
                                            // No keyring: nothing of a run outlives it.
                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
  auto agent = std::make_unique<ChildProcess>((options.bin / "sorvel-agent-headless").string(),
                                              std::vector<std::string>{}, env, dir / "agent.log");
  json settings = {{"obsHost", obs.host},         {"obsPort", obs.port},
                   {"obsPassword", obs.password}, {"sorvelBackendUrl", backend_url},
                   {"accessToken", ""},           {"refreshToken", ""},
                   {"launchOnStartup", false}};
  agent->write_line(
      json{{"id", 1}, {"cmd", "save_settings"}, {"args", {{"settings", settings}}}}.dump());
  wait_for(*agent, R"(^\{"id":1,"ok")", "saved settings");
  agent->write_line(json{{"id", 2},
                         {"cmd", "login"},
                         {"args", {{"email", "demo@sorvel.dev"}, {"password", "demo-password"}}}}
                        .dump());
  // With no keyring the sign-in holds for this run only, which is all the bench needs.
  wait_for(*agent, R"(^\{"id":2,("ok"|"error":"The sign-in could not be stored))", "sign-in");
  wait_for(*agent, R"("event":"relay-status","payload":\{[^}]*"connected":true)",
           "relay connection");
  agent->write_line(
      json{{"id", 3},
           {"cmd", "connect_obs"},
           {"args", {{"host", obs.host}, {"port", obs.port}, {"password", obs.password}}}}
          .dump());
  wait_for(*agent, R"("event":"obs-status","payload":\{[^}]*"connected":true)", "OBS connection");
  return agent;
}

// One path's way of sending a request: true when it was answered as a success.
using Call = std::function<asio::awaitable<bool>()>;

asio::awaitable<bool> call_obs(std::shared_ptr<ObsWsClient> client, std::string type,
                               std::optional<json> data) {
  auto answer = co_await client->call(std::move(type), std::move(data), kCallBound);
  if (!answer || !answer->is_object()) co_return false;
  auto status = answer->find("requestStatus");
  co_return status != answer->end() && status->is_object() && status->value("result", false);
}

// A query response is a success unless it carries OBS's refusal.
asio::awaitable<bool> call_relay(std::shared_ptr<RelayEndpoint> endpoint, std::string type,
                                 std::optional<json> data) {
  auto answer = co_await endpoint->call(std::move(type), std::move(data), kCallBound);
  if (!answer || !answer->is_object()) co_return false;
  auto status = answer->find("requestStatus");
  co_return status == answer->end() || (status->is_object() && status->value("result", false));
}

Call obs_path(std::shared_ptr<ObsWsClient> client, const Options& options) {
  return [client, type = options.request_type, data = options.request_data] {
    return call_obs(client, type, data);
  };
}

Call relay_path(std::shared_ptr<RelayEndpoint> endpoint, const Options& options) {
  return [endpoint, type = options.request_type, data = options.request_data] {
    return call_relay(endpoint, type, data);
  };
}

struct Sample {
  std::vector<double> rtt_us;
  double seconds = 0;
  int failures = 0;
};

// Shared by the workers of one measurement; they all run on the one bench thread.
struct Run {
  int next = 0;
  int total = 0;
  int workers_left = 0;
  std::shared_ptr<sorvel::Waker> done;
  Sample sample;
};

asio::awaitable<void> worker(Call call, std::shared_ptr<Run> run) {
  while (run->next < run->total) {
    ++run->next;
    const auto start = Clock::now();
    const bool ok = co_await call();
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (ok) {
      run->sample.rtt_us.push_back(took);
    } else {
      ++run->sample.failures;
    }
  }
  if (--run->workers_left == 0) run->done->notify();
}

asio::awaitable<Sample> measure(Call call, int total, int in_flight) {
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>();
  run->total = total;
  run->workers_left = in_flight;
  run->done = sorvel::Waker::create(ex);
  run->sample.rtt_us.reserve(static_cast<std::size_t>(total));
  const auto start = Clock::now();
  for (int i = 0; i < in_flight; ++i) {
    auto task = worker(call, run);
    asio::co_spawn(ex, std::move(task), asio::detached);
  }
  while (run->workers_left > 0) co_await run->done->wait();
  run->sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return std::move(run->sample);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Totals {
  std::vector<double> rtt_us;
  double seconds = 0;
  int requests = 0;
  int failures = 0;
  void add(const Sample& s) {
    rtt_us.insert(rtt_us.end(), s.rtt_us.begin(), s.rtt_us.end());
    seconds += s.seconds;
    requests += static_cast<int>(s.rtt_us.size()) + s.failures;
    failures += s.failures;
  }
  double throughput() const { return seconds > 0 ? (requests - failures) / seconds : 0; }
};

enum PathIndex { kDirect = 0, kAgent = 1, kForward = 2, kNode = 3 };
constexpr const char* kPathNames[4] = {"direct", "agent", "copier", "node"};

// A relay process measured on one path: its CPU time counts that path's requests only.
struct RelayProcess {
  const ChildProcess* process = nullptr;
  double cpu_seconds = 0;
  ChildProcess::Usage loaded;
};

struct Figures {
  int paths = 2;       // 3 with the byte copier, 4 with the Node.js relay too
  Totals cells[2][4];  // [1 / 32 in flight][direct / agent / copier / node]
  ChildProcess::Usage idle_before, idle_after;
  RelayProcess relays[4];     // [kAgent] and [kNode]
  int requests_per_path = 0;  // measured requests through each path
  int failures() const {
    int n = 0;
    for (auto& row : cells)
      for (int p = 0; p < paths; ++p) n += row[p].failures;
    return n;
  }
};

ChildProcess::Usage usage_of(const ChildProcess& agent) {
  auto usage = agent.usage();
  if (!usage) fail("cannot read the agent's /proc figures (did it exit?)");
  return *usage;
}

// The idle agent first, then a warm-up, then rounds with the paths side by side, in rotating
// order so that none always runs on a machine warmed by another.
Figures measure_side_by_side(IoThread& bench, const Options& options, const Call& direct,
                             const Call& agent_path, const ChildProcess& agent,
                             const Call* copier = nullptr, const Call* node_path = nullptr,
                             const ChildProcess* node = nullptr) {
  Figures figures;
  figures.paths = node_path ? 4 : copier ? 3 : 2;
  const Call* calls[4] = {&direct, &agent_path, copier, node_path};
  figures.relays[kAgent].process = &agent;
  figures.relays[kNode].process = node;
  std::this_thread::sleep_for(1s);
  figures.idle_before = usage_of(agent);
  std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
  figures.idle_after = usage_of(agent);

  for (int path = 0; path < figures.paths; ++path) bench.run(measure(*calls[path], 200, 8));
  for (int round = 0; round < options.rounds; ++round) {
    for (int c = 0; c < 2; ++c) {
      for (int k = 0; k < figures.paths; ++k) {
        const int path = (round + k) % figures.paths;
        RelayProcess& relay = figures.relays[path];
        const double cpu_before = relay.process ? usage_of(*relay.process).cpu_seconds : 0;
        figures.cells[c][path].add(
            bench.run(measure(*calls[path], options.requests, options.in_flight[c])));
        if (relay.process) relay.cpu_seconds += usage_of(*relay.process).cpu_seconds - cpu_before;
      }
    }
  }
  for (auto& relay : figures.relays) {
    if (relay.process) relay.loaded = usage_of(*relay.process);
  }
  figures.requests_per_path = 2 * options.rounds * options.requests;
  return figures;
}

void report(const std::string& title, const std::string& obs_text, const Options& options,
            const Figures& f) {
  std::printf("== %s\n", title.c_str());
  std::printf(
      "OBS: %s; %s%s; %d requests x %d rounds per cell\n", obs_text.c_str(),
      options.request_type.c_str(),
      options.screenshot
          ? (" (" + std::to_string(options.screenshot_bytes) + " bytes of data per answer)").c_str()
          : "",
      options.requests, options.rounds);
  std::printf("%9s  %-6s %10s %10s %10s %13s %9s\n", "in flight", "path", "median us", "p90 us",
              "p99 us", "throughput/s", "failures");
  for (int c = 0; c < 2; ++c) {
    for (int path = 0; path < f.paths; ++path) {
      const Totals& t = f.cells[c][path];
      std::printf("%9d  %-6s %10.0f %10.0f %10.0f %13.0f %9d\n", options.in_flight[c],
                  kPathNames[path], percentile(t.rtt_us, 0.5), percentile(t.rtt_us, 0.9),
                  percentile(t.rtt_us, 0.99), t.throughput(), t.failures);
    }
  }
  std::printf("%9s  %-6s %29s  %12s  %9s  %25s\n", "in flight", "path",
              "added median (path - direct)", "median ratio", "p99 ratio",
              "throughput relayed/direct");
  for (int c = 0; c < 2 * (f.paths - 1); ++c) {
    const int path = 1 + c / 2, row = c % 2;
    const Totals& d = f.cells[row][kDirect];
    const Totals& a = f.cells[row][path];
    const double d_median = percentile(d.rtt_us, 0.5), a_median = percentile(a.rtt_us, 0.5);
    const double d_p99 = percentile(d.rtt_us, 0.99), a_p99 = percentile(a.rtt_us, 0.99);
    const double share = d.throughput() > 0 ? 100.0 * a.throughput() / d.throughput() : 0;
    std::printf("%9d  %-6s %+26.0f us  %11.2fx  %8.2fx  %23.0f %%\n", options.in_flight[row],
                kPathNames[path], a_median - d_median, d_median > 0 ? a_median / d_median : 0,
                d_p99 > 0 ? a_p99 / d_p99 : 0, share);
  }
  auto cpu_us = [&](const RelayProcess& r) {
    return f.requests_per_path > 0 ? 1e6 * r.cpu_seconds / f.requests_per_path : 0;
  };
  // The answers' data relayed, in MiB: what a screenshot's cost is counted against.
  const double mib = options.screenshot
                         ? static_cast<double>(f.requests_per_path) *
                               static_cast<double>(options.screenshot_bytes) / (1024.0 * 1024.0)
                         : 0;
  auto cpu_ms_per_mib = [&](const RelayProcess& r) {
    return mib > 0 ? 1e3 * r.cpu_seconds / mib : 0;
  };
  const RelayProcess& agent = f.relays[kAgent];
  std::printf(
      "agent: idle RSS %.1f MB, %ld context switches in %d s idle; peak RSS (VmHWM) %.1f MB "
      "under load; CPU %.1f us per relayed request (%.2f s for %d requests)\n",
      f.idle_after.rss_kb / 1024.0, f.idle_after.context_switches - f.idle_before.context_switches,
      options.idle_seconds, agent.loaded.peak_rss_kb / 1024.0, cpu_us(agent), agent.cpu_seconds,
      f.requests_per_path);
  if (mib > 0) std::printf("agent: CPU %.2f ms per MiB relayed\n", cpu_ms_per_mib(agent));
  if (const RelayProcess& node = f.relays[kNode]; node.process) {
    std::printf(
        "node:  peak RSS (VmHWM) %.1f MB under load; CPU %.1f us per relayed request (%.2f s for "
        "%d requests)\n",
        node.loaded.peak_rss_kb / 1024.0, cpu_us(node), node.cpu_seconds, f.requests_per_path);
    if (mib > 0) std::printf("node:  CPU %.2f ms per MiB relayed\n", cpu_ms_per_mib(node));
  }
  std::fflush(stdout);
}

std::string obs_text(const Obs& obs) {
  return obs.fake ? "instant-answer fake OBS" : "OBS at " + obs.url;
}

// The Node.js relay's program, or nothing when node or the page's `ws` package is missing.
std::optional<fs::path> node_program() {
  if (!fs::exists(fs::path(SORVEL_UI_NODE_MODULES) / "ws" / "package.json")) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

// A relay endpoint of the bench, stopped with its connections when the run ends.
struct OwnedEndpoint {
  OwnedEndpoint(IoThread& bench, const std::string& what) {
    auto started = RelayEndpoint::start(bench.io.get_executor());
    if (!started.endpoint) fail(what + ": " + started.error);
    endpoint = started.endpoint;
  }
  ~OwnedEndpoint() { endpoint->stop(); }
  OwnedEndpoint(const OwnedEndpoint&) = delete;
  OwnedEndpoint& operator=(const OwnedEndpoint&) = delete;
  std::shared_ptr<RelayEndpoint> endpoint;
};

// bench -> agent -> OBS, with the bench as the relay endpoint, against bench -> OBS.
Figures run_via_relay(const Options& options, const Obs& obs, const fs::path& dir) {
  IoThread bench;
  OwnedEndpoint relay(bench, "relay endpoint");
  const auto endpoint = relay.endpoint;

  auto agent = start_agent(options, dir, endpoint->backend_url(), obs);
  // The agent reports OBS over the relay once both links are up.
  wait_until([&] { return endpoint->agent_status() == "connected"; },
             "agent_status \"connected\" on the relay", *agent);
  auto direct = bench.run(ObsWsClient::connect(obs.url, obs.password, kStartBound));
  if (!direct.client) fail("direct client: " + direct.error);
  ChildProcess copier(program_dir() / "sorvel-bench", {"--forward", std::to_string(obs.port)}, {},
                      dir / "copier.log");
  const std::string copier_port = wait_for(copier, R"(forwarding on (\d+))", "byte copier");
  auto copied =
      bench.run(ObsWsClient::connect("ws://127.0.0.1:" + copier_port, obs.password, kStartBound));
  if (!copied.client) fail("client through the byte copier: " + copied.error);

  // The Node.js relay on an endpoint of its own, so that both agents hold a relay at once.
  std::optional<OwnedEndpoint> node_relay;
  std::unique_ptr<ChildProcess> node;
  std::optional<Call> node_calls;
  if (auto program = node_program()) {
    node_relay.emplace(bench, "relay endpoint of the Node.js relay");
    const auto node_endpoint = node_relay->endpoint;
    node = std::make_unique<ChildProcess>(
        program->string(),
        std::vector<std::string>{SORVEL_BENCH_NODE_RELAY, node_endpoint->backend_url(), obs.url},
        std::map<std::string, std::string>{{"NODE_PATH", SORVEL_UI_NODE_MODULES}},
        dir / "node-relay.log");
    wait_for(*node, "relaying", "Node.js relay");
    wait_until([&] { return node_endpoint->agent_connected(); }, "Node.js relay on its endpoint",
               *node);
    node_calls = relay_path(node_endpoint, options);
  } else {
    std::printf("(no Node.js relay: node or ui/node_modules/ws is missing)\n");
  }

  const int connections = endpoint->connections();
  const Call copier_path = obs_path(copied.client, options);
  Figures figures = measure_side_by_side(bench, options, obs_path(direct.client, options),
                                         relay_path(endpoint, options), *agent, &copier_path,
                                         node_calls ? &*node_calls : nullptr, node.get());
  // A relay that was redialled meanwhile would make the figures a mix of two connections.
  if (endpoint->connections() != connections) fail("the agent redialled the relay during the run");
  bench.run(copied.client->close());
  bench.run(direct.client->close());
  agent->stop(SIGTERM);
  return figures;
}

// bench -> sorvel-dev-service -> agent -> OBS against bench -> OBS.
Figures run_via_service(const Options& options, const Obs& obs, const fs::path& dir) {
  fs::create_directories(dir);
  ChildProcess service((options.bin / "sorvel-dev-service").string(),
                       {"--port", "0", "--address", "127.0.0.1"}, {}, dir / "service.log");
  const std::string service_port =
      wait_for(service, R"(listening on https?://localhost:(\d+))", "service");
  auto agent = start_agent(options, dir, "ws://127.0.0.1:" + service_port, obs);

  IoThread bench;
  auto direct = bench.run(ObsWsClient::connect(obs.url, obs.password, kStartBound));
  if (!direct.client) fail("direct client: " + direct.error);
  auto via = bench.run(
      ObsWsClient::connect("ws://127.0.0.1:" + service_port + "/dev/obs", "", kStartBound));
  if (!via.client) fail("client of /dev/obs: " + via.error);

  Figures figures = measure_side_by_side(bench, options, obs_path(direct.client, options),
                                         obs_path(via.client, options), *agent);
  bench.run(via.client->close());
  bench.run(direct.client->close());
  agent->stop(SIGTERM);
  service.stop(SIGTERM);
  return figures;
}

Options parse(int argc, char** argv) {
  Options options;
  options.bin = program_dir();
  auto usage = [](int code) {
    std::cerr << "usage: sorvel-bench [--via relay|service|both] [--obs-url URL] "
                 "[--obs-password PW] [--requests N] [--rounds R] [--request-type T] "
                 "[--idle-seconds S] [--screenshot [--screenshot-bytes N] [--source NAME]] "
                 "[--bin DIR]\n";
    std::exit(code);
  };
  bool requests_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(2);
      return argv[++i];
    };
    if (arg == "--via") {
      options.via = value();
      if (options.via != "relay" && options.via != "service" && options.via != "both") usage(2);
    } else if (arg == "--obs-url") {
      options.obs_url = value();
    } else if (arg == "--obs-password") {
      options.obs_password = value();
    } else if (arg == "--requests") {
      options.requests = std::max(1, std::atoi(value().c_str()));
      requests_given = true;
    } else if (arg == "--screenshot") {
      options.screenshot = true;
    } else if (arg == "--screenshot-bytes") {
      options.screenshot_bytes = std::max(1l, std::atol(value().c_str()));
    } else if (arg == "--source") {
      options.source = value();
    } else if (arg == "--rounds") {
      options.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--request-type") {
      options.request_type = value();
    } else if (arg == "--idle-seconds") {
      options.idle_seconds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--bin") {
      options.bin = value();
    } else {
      usage(arg == "--help" ? 0 : 2);
    }
  }
  if (options.screenshot) {
    options.request_type = "GetSourceScreenshot";
    options.request_data = json{{"imageFormat", "png"}, {"sourceName", options.source}};
    options.in_flight[1] = 8;
    if (!requests_given) options.requests = 200;
  }
  return options;
}

int run_bench(const Options& options, const fs::path& dir) {
  // OBS: the given one, or our instant-answer server.
  std::unique_ptr<ChildProcess> fake_obs;
  Obs obs;
  obs.url = options.obs_url;
  obs.password = options.obs_password;
  obs.fake = obs.url.empty();
  if (obs.fake) {
    fake_obs = std::make_unique<ChildProcess>(
        (options.bin / "fake-obs-server").string(),
        std::vector<std::string>{"--port", "0", "--screenshot-bytes",
                                 std::to_string(options.screenshot_bytes)},
        std::map<std::string, std::string>{}, dir / "fake-obs.log");
    obs.url = wait_for(*fake_obs, R"(listening on (ws://\S+))", "fake OBS");
  }
  std::smatch hostport;
  const std::regex url_re(R"(^ws://([^:/]+|\[[^\]]+\]):(\d+))");
  if (!std::regex_search(obs.url, hostport, url_re))
    fail("cannot read host and port of " + obs.url);
  obs.host = hostport[1].str();
  obs.port = std::stoi(hostport[2].str());

  int failures = 0;
  if (options.via != "service") {
    Figures f = run_via_relay(options, obs, dir / "relay");
    report(
        "via relay: bench -> agent -> OBS (the bench plays the relay endpoint), against "
        "bench -> OBS",
        obs_text(obs), options, f);
    failures += f.failures();
  }
  if (options.via == "both") std::printf("\n");
  if (options.via != "relay") {
    Figures f = run_via_service(options, obs, dir / "service");
    report("via service: bench -> local service -> agent -> OBS, against bench -> OBS",
           obs_text(obs), options, f);
    failures += f.failures();
  }
  if (failures > 0) {
    std::cerr << "sorvel-bench: " << failures
              << " request(s) failed; the figures are of the rest\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--forward") return run_forwarder(std::atoi(argv[2]));
  Options options = parse(argc, argv);
  const auto dir = fs::temp_directory_path() / ("sorvel-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int code = 1;
  try {
    code = run_bench(options, dir);
  } catch (const std::exception& e) {
    // The children are stopped by now: every ChildProcess ends its program when it goes.
    std::cerr << "sorvel-bench: " << e.what() << "\n";
    std::cerr << "sorvel-bench: the programs' output is kept in " << dir.string() << "\n";
    return 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
