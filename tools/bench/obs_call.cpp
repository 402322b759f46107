// sorvel-obs-call: sends one obs-websocket request and prints the RequestResponse's data.
//   sorvel-obs-call URL REQUEST_TYPE [REQUEST_DATA_JSON] [--password PW] [--timeout SECS]
// URL is an obs-websocket server: OBS itself (ws://127.0.0.1:4455) or the local service's
// ws://localhost:8080/dev/obs. Exit status 0 when OBS reported success.

#include "bench/obs_ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using nlohmann::json;
  std::vector<std::string> positional;
  std::string password;
  double timeout = 15;
  // An option with nothing after it fails the i + 1 < argc test and falls through to the
  // positional arguments, as does an unknown flag.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--password" && i + 1 < argc) {
      password = argv[++i];
    } else if (arg == "--timeout" && i + 1 < argc) {
      timeout = std::atof(argv[++i]);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2 || positional.size() > 3) {
    std::cerr << "usage: sorvel-obs-call URL REQUEST_TYPE [REQUEST_DATA_JSON] [--password PW]"
                 " [--timeout SECS]\n";
    return 2;
  }
  std::optional<json> data;
  if (positional.size() == 3) {
    data = json::parse(positional[2], nullptr, false);
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object,
    // so this one test catches both bad syntax and a wrong type.
    if (!data->is_object()) {
      std::cerr << "REQUEST_DATA_JSON must be a JSON object\n";
      return 2;
    }
  }
  // Fractions of a second survive to the millisecond: 2.5 becomes 2500 ms. Connecting and calling
  // each get this whole bound, so the default of 15 can add up to 30 seconds.
  const auto bound = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));

  asio::io_context io;
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // frame across each suspension.
  auto call = [](std::string url, std::string password, std::string type, std::optional<json> data,
                 std::chrono::milliseconds bound) -> asio::awaitable<std::optional<json>> {
    auto connected =
        co_await sorvel::bench::ObsWsClient::connect(std::move(url), std::move(password), bound);
    if (!connected.client) {
      std::cerr << "cannot connect: " << connected.error << "\n";
      co_return std::nullopt;
    }
    auto answer = co_await connected.client->call(std::move(type), std::move(data), bound);
    // Closing ends the client's detached read loop, which would otherwise stay pending and keep
    // io.run() from returning.
    co_await connected.client->close();
    co_return answer;
  };
  auto future = asio::co_spawn(io, call(positional[0], password, positional[1], data, bound),
                               asio::use_future);
  // Returns once no work is left, so the future is ready by the time get() is called.
  io.run();
  auto answer = future.get();
  if (!answer) {
    std::cerr << "no answer\n";
    return 1;
  }
  std::cout << answer->dump(2) << std::endl;
  return (*answer)["requestStatus"].value("result", false) ? 0 : 1;
}
