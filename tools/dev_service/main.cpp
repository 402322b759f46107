// sorvel-dev-service: the local service for tests, the benchmark and trying the agent without
// the production service. See --help.

#include "dev_service/dev_service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Goes to standard output with exit code 0 for --help, and to standard error with exit code 2 when
// an argument is unknown or lacks its value.
constexpr const char* kUsage = R"(usage: sorvel-dev-service [options]

  --port N               listen port (default 8080; 0 picks a free one, printed at start)
  --address A            listen address, repeatable (default 127.0.0.1 and ::1)
  --settings FILE        accounts and tokens (default: demo-service.json beside the program)
  --tls-cert FILE        PEM certificate chain: serve https:// and wss://
  --tls-key FILE         PEM private key for --tls-cert
  --api-key KEY          require this "api-key" header on the relay (or "relay_api_key" in
                         the settings file)
  --ping-interval SECS   JSON pings to the agent (default 30; 0 turns them off)
  --request-timeout SECS how long "/dev/obs" waits for the agent's answer (default 10)

Endpoints: /user/obs-agent/relay (relay), the REST paths of the agent and its page,
/dev/obs (obs-websocket v5 through the connected agent; ?user=NAME picks one),
/dev/health, and for loopback clients /dev/admin/agents (GET), /dev/admin/relay/close
{"code":1008}, /dev/admin/relay/version {"latest_version":"..."}, /dev/admin/relay/send {...}.
)";

fs::path program_dir(const char* argv0) {
  // The error_code overload reports failure through ec instead of throwing. Without a readable
  // /proc, argv0 decides: a bare program name has an empty parent path, so the settings file is
  // then looked for in the current directory.
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(argv0).parent_path() : self.parent_path();
}

// Accepts fractions: "2.5" gives 2500 ms, and anything below a millisecond is cut off. Leaves out
// untouched when it returns false, so the default survives.
bool read_seconds(const std::string& text, std::chrono::milliseconds& out) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // end still at the start means no number was read; a character left at *end means trailing text
  // such as "10s". 86400 is one day in seconds.
  if (end == text.c_str() || *end != '\0' || value < 0 || value > 86400) return false;
  out = std::chrono::milliseconds(static_cast<long long>(value * 1000));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sorvel::dev::DevServiceOptions options;
  options.server.port = 8080;
  std::vector<std::string> addresses;
  fs::path settings_path = program_dir(argv[0]) / "demo-service.json";
  std::string api_key;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. The
    // && in the branches below calls this only once the name has matched. With nothing left it
    // returns null, the remaining comparisons fail too, and the last else prints the usage.
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    const std::string* v = nullptr;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--port" && (v = value())) {
      char* end = nullptr;
      long port = std::strtol(v->c_str(), &end, 10);
      // Checked as a long, before the cast to 16 bits could wrap: 65536 would otherwise turn into
      // 0, which asks for a free port.
      if (*end != '\0' || port < 0 || port > 65535) {
        std::cerr << "invalid --port " << *v << "\n";
        return 2;
      }
      options.server.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--address" && (v = value())) {
      addresses.push_back(*v);
    } else if (arg == "--settings" && (v = value())) {
      settings_path = *v;
    } else if (arg == "--tls-cert" && (v = value())) {
      options.server.tls_cert_file = *v;
    } else if (arg == "--tls-key" && (v = value())) {
      options.server.tls_key_file = *v;
    } else if (arg == "--api-key" && (v = value())) {
      api_key = *v;
    } else if (arg == "--ping-interval" && (v = value())) {
      if (!read_seconds(*v, options.ping_interval))
        return std::cerr << "invalid --ping-interval\n", 2;
    } else if (arg == "--request-timeout" && (v = value())) {
      if (!read_seconds(*v, options.request_timeout))
        return std::cerr << "invalid --request-timeout\n", 2;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  // Given addresses replace the defaults instead of adding to them, which is why they are
  // collected in a separate list first.
  if (!addresses.empty()) options.server.addresses = addresses;
  // Unequal emptiness means exactly one of the two was given.
  if (options.server.tls_cert_file.empty() != options.server.tls_key_file.empty()) {
    std::cerr << "--tls-cert and --tls-key go together\n";
    return 2;
  }

  nlohmann::json settings;
  {
    std::ifstream in(settings_path);
    // With exceptions off, bad JSON yields a discarded value, so one test below covers both an
    // unreadable file and a malformed one.
    settings = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!in.is_open() || settings.is_discarded()) {
      std::cerr << "cannot read the settings file " << settings_path << "\n";
      return 2;
    }
  }
  auto config = sorvel::dev::parse_service_config(settings);
  if (!config.config) {
    std::cerr << settings_path.string() << ": " << config.error << "\n";
    return 2;
  }
  // The command line wins over the settings file. The lookup by key relies on settings being an
  // object, which parse_service_config has just established.
  if (api_key.empty() && settings.contains("relay_api_key") &&
      settings["relay_api_key"].is_string()) {
    api_key = settings["relay_api_key"].get<std::string>();
  }
  // A copy, because options is moved into start() while api_key is still needed for the line
  // printed below. tls is worked out ahead of the move for the same reason.
  options.api_key = api_key;

  const bool tls = !options.server.tls_cert_file.empty();
  asio::io_context io;
  auto service = sorvel::dev::DevService::start(io.get_executor(), std::move(*config.config),
                                                std::move(options));
  if (!service) {
    std::cerr << "sorvel-dev-service: " << service.error << "\n";
    return 1;
  }
  // Prints the port the service reports, not the requested one, since port 0 lets the system
  // choose. std::endl flushes, so a script waiting for this line sees it at once.
  std::cout << "[service] listening on " << (tls ? "https" : "http")
            << "://localhost:" << service->port() << " (settings " << settings_path.string()
            << (api_key.empty() ? "" : ", api key required") << ")" << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    // Closes the listener and the connections first, then makes io.run() return, so main leaves
    // normally with 0 and the destructors run. service is declared after io and is therefore
    // destroyed before it.
    service->stop();
    io.stop();
  });
  // One thread: a request through "/dev/obs" crosses two connections of this process, and a
  // second thread only adds a hand-over between threads to each of them.
  io.run();
  return 0;
}
