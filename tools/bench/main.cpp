// sorvel-bench: the agent's relay path against a direct connection to the same OBS, side by
// side in one run. One obs-websocket client sends the same requests to OBS directly and to the
// local service's "/dev/obs" (service -> relay -> agent -> OBS and back), with 1 and with 32
// in flight, and prints round trips, throughput, their ratios and the agent's footprint.
//
//   sorvel-bench [--obs-url ws://127.0.0.1:4455 --obs-password PW] [--requests N] [--rounds R]
//                [--request-type GetVersion] [--idle-seconds S] [--bin DIR]
// Without --obs-url it starts our instant-answer fake-obs-server. It always starts its own
// sorvel-dev-service and sorvel-agent-headless (from --bin, default: beside this program).
// Their output goes to files, so that no reader of ours wakes up for each line they write.

#include "bench/child_process.hpp"
#include "bench/obs_ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvel::bench::ChildProcess;
using sorvel::bench::ObsWsClient;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kStartBound = 30s;

struct Options {
  std::string obs_url;
  std::string obs_password;
  int requests = 2000;
  int rounds = 3;
  std::string request_type = "GetVersion";
  int idle_seconds = 5;
  fs::path bin;
};

[[noreturn]] void die(const std::string& text) {
  std::cerr << "sorvel-bench: " << text << "\n";
  std::exit(1);
}

fs::path program_dir() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

// The first capture of the first output line that matches.
std::string wait_for(ChildProcess& child, const std::string& pattern, const std::string& what) {
  std::regex re(pattern);
  std::smatch match;
  auto line = child.wait_line([&](const std::string& l) { return std::regex_search(l, re); },
                              std::chrono::duration_cast<std::chrono::milliseconds>(kStartBound));
  if (!line) {
    std::string out;
    for (auto& l : child.lines()) out += "\n  " + l;
    die("no " + what + " within " + std::to_string(kStartBound.count()) + " s; output:" + out);
  }
  std::regex_search(*line, match, re);
  return match.size() > 1 ? match[1].str() : *line;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto future = asio::co_spawn(io, std::move(op), asio::use_future);
  return future.get();
}

struct Sample {
  std::vector<double> rtt_ms;
  double seconds = 0;
  int failures = 0;
};

// Shared by the workers of one measurement; they all run on the one client thread.
struct Run {
  std::string type;
  int next = 0;
  int total = 0;
  int workers_left = 0;
  std::shared_ptr<sorvel::Waker> done;
  Sample sample;
};

asio::awaitable<void> worker(std::shared_ptr<ObsWsClient> client, std::shared_ptr<Run> run) {
  while (run->next < run->total) {
    ++run->next;
    const auto start = Clock::now();
    std::string request_type = run->type;
    std::optional<json> no_data;
    auto answer = co_await client->call(std::move(request_type), std::move(no_data), 10s);
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!answer || !(*answer)["requestStatus"].value("result", false)) {
      ++run->sample.failures;
    } else {
      run->sample.rtt_ms.push_back(took);
    }
  }
  if (--run->workers_left == 0) run->done->notify();
}

asio::awaitable<Sample> measure(std::shared_ptr<ObsWsClient> client, std::string type, int total,
                                int in_flight) {
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>();
  run->type = std::move(type);
  run->total = total;
  run->workers_left = in_flight;
  run->done = sorvel::Waker::create(ex);
  run->sample.rtt_ms.reserve(static_cast<std::size_t>(total));
  const auto start = Clock::now();
  for (int i = 0; i < in_flight; ++i) {
    auto task = worker(client, run);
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
  std::vector<double> rtt_ms;
  double seconds = 0;
  int requests = 0;
  int failures = 0;
  void add(const Sample& s) {
    rtt_ms.insert(rtt_ms.end(), s.rtt_ms.begin(), s.rtt_ms.end());
    seconds += s.seconds;
    requests += static_cast<int>(s.rtt_ms.size()) + s.failures;
    failures += s.failures;
  }
  double throughput() const { return seconds > 0 ? (requests - failures) / seconds : 0; }
};

Options parse(int argc, char** argv) {
  Options options;
  options.bin = program_dir();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--obs-url") {
      options.obs_url = value();
    } else if (arg == "--obs-password") {
      options.obs_password = value();
    } else if (arg == "--requests") {
      options.requests = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--rounds") {
      options.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--request-type") {
      options.request_type = value();
    } else if (arg == "--idle-seconds") {
      options.idle_seconds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--bin") {
      options.bin = value();
    } else {
      std::cerr << "usage: sorvel-bench [--obs-url URL] [--obs-password PW] [--requests N] "
                   "[--rounds R] [--request-type T] [--idle-seconds S] [--bin DIR]\n";
      std::exit(arg == "--help" ? 0 : 2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  const auto home = fs::temp_directory_path() / ("sorvel-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);

  // 1. OBS: the given one, or our instant-answer server.
  std::unique_ptr<ChildProcess> fake_obs;
  std::string obs_url = options.obs_url;
  const bool fake = obs_url.empty();
  if (fake) {
    fake_obs = std::make_unique<ChildProcess>(
        (options.bin / "fake-obs-server").string(), std::vector<std::string>{"--port", "0"},
        std::map<std::string, std::string>{}, home / "fake-obs.log");
    obs_url = wait_for(*fake_obs, R"(listening on (ws://\S+))", "fake OBS");
  }
  std::smatch hostport;
  const std::regex url_re(R"(^ws://([^:/]+|\[[^\]]+\]):(\d+))");
  if (!std::regex_search(obs_url, hostport, url_re)) die("cannot read host and port of " + obs_url);
  const std::string obs_host = hostport[1].str();
  const int obs_port = std::stoi(hostport[2].str());

  // 2. The local service, on a port of its own choosing.
  ChildProcess service((options.bin / "sorvel-dev-service").string(),
                       {"--port", "0", "--address", "127.0.0.1"}, {}, home / "service.log");
  const std::string service_port =
      wait_for(service, R"(listening on https?://localhost:(\d+))", "service");

  // 3. The agent, signed in to the service and connected to OBS.
  std::map<std::string, std::string> env = {{"HOME", (home / "home").string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()}};
  ChildProcess agent((options.bin / "sorvel-agent-headless").string(), {}, env, home / "agent.log");
  json settings = {{"obsHost", obs_host},
                   {"obsPort", obs_port},
                   {"obsPassword", options.obs_password},
                   {"sorvelBackendUrl", "ws://127.0.0.1:" + service_port},
                   {"accessToken", ""},
                   {"refreshToken", ""},
                   {"launchOnStartup", false}};
  agent.write_line(
      json{{"id", 1}, {"cmd", "save_settings"}, {"args", {{"settings", settings}}}}.dump());
  wait_for(agent, R"(^\{"id":1,"ok")", "saved settings");
  agent.write_line(json{{"id", 2},
                        {"cmd", "login"},
                        {"args", {{"email", "demo@sorvel.dev"}, {"password", "demo-password"}}}}
                       .dump());
  wait_for(agent, R"(^\{"id":2,"ok")", "sign-in");
  wait_for(agent, R"("event":"relay-status","payload":\{"connected":true\})", "relay connection");
  agent.write_line(
      json{{"id", 3},
           {"cmd", "connect_obs"},
           {"args", {{"host", obs_host}, {"port", obs_port}, {"password", options.obs_password}}}}
          .dump());
  wait_for(agent, R"("event":"obs-status","payload":\{"connected":true\})", "OBS connection");

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto direct = run(io, ObsWsClient::connect(obs_url, options.obs_password, kStartBound));
  if (!direct.client) die("direct client: " + direct.error);
  auto via =
      run(io, ObsWsClient::connect("ws://127.0.0.1:" + service_port + "/dev/obs", "", kStartBound));
  if (!via.client) die("client of /dev/obs: " + via.error);

  // 4. The idle agent: connected to both, nothing to do.
  std::this_thread::sleep_for(1s);
  auto idle_before = agent.usage();
  std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
  auto idle_after = agent.usage();
  if (!idle_before || !idle_after) die("cannot read the agent's /proc figures");

  // 5. Warm-up, then rounds with both paths side by side, in alternating order.
  run(io, measure(direct.client, options.request_type, 200, 8));
  run(io, measure(via.client, options.request_type, 200, 8));
  Totals totals[2][2];  // [in_flight 1 / 32][direct / via]
  const int in_flight[2] = {1, 32};
  const double cpu_before = agent.usage()->cpu_seconds;
  for (int round = 0; round < options.rounds; ++round) {
    for (int c = 0; c < 2; ++c) {
      for (int k = 0; k < 2; ++k) {
        const int path = (round + k) % 2;
        auto client = path == 0 ? direct.client : via.client;
        totals[c][path].add(
            run(io, measure(client, options.request_type, options.requests, in_flight[c])));
      }
    }
  }
  auto loaded = agent.usage();
  const double agent_cpu = loaded->cpu_seconds - cpu_before;

  // 6. Report.
  std::printf("sorvel-bench: %s, %s, %d requests x %d rounds per cell\n",
              fake ? "instant-answer fake OBS" : ("OBS at " + obs_url).c_str(),
              options.request_type.c_str(), options.requests, options.rounds);
  std::printf("%-10s %-8s %12s %12s %14s %9s\n", "in flight", "path", "median ms", "p99 ms",
              "throughput/s", "failures");
  for (int c = 0; c < 2; ++c) {
    for (int path = 0; path < 2; ++path) {
      const Totals& t = totals[c][path];
      std::printf("%-10d %-8s %12.3f %12.3f %14.0f %9d\n", in_flight[c],
                  path == 0 ? "direct" : "agent", percentile(t.rtt_ms, 0.5),
                  percentile(t.rtt_ms, 0.99), t.throughput(), t.failures);
    }
  }
  for (int c = 0; c < 2; ++c) {
    const Totals& d = totals[c][0];
    const Totals& v = totals[c][1];
    std::printf("ratios, %2d in flight: median %.2fx, p99 %.2fx, throughput %.0f%% of direct\n",
                in_flight[c], percentile(v.rtt_ms, 0.5) / percentile(d.rtt_ms, 0.5),
                percentile(v.rtt_ms, 0.99) / percentile(d.rtt_ms, 0.99),
                100.0 * v.throughput() / d.throughput());
  }
  std::printf(
      "agent: idle RSS %.1f MB, %ld context switches in %d s idle; peak RSS %.1f MB; "
      "CPU %.2f s for %d requests through it\n",
      idle_after->rss_kb / 1024.0, idle_after->context_switches - idle_before->context_switches,
      options.idle_seconds, loaded->peak_rss_kb / 1024.0, agent_cpu,
      2 * options.rounds * options.requests);

  run(io, via.client->close());
  run(io, direct.client->close());
  work.reset();
  io.stop();
  runner.join();
  agent.stop(SIGTERM);
  service.stop(SIGTERM);
  if (fake_obs) fake_obs->stop(SIGTERM);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
