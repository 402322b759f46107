// fake-obs-server: the tests' obs-websocket server as a program, for demos and the soak.
//   fake-obs-server [--port N] [--password P] [--address A]... [--never-hello]
//                   [--refuse-identify] [--reverse-batches N] [--interleave-events]
//                   [--screenshot-bytes N]
// Prints "fake-obs listening on ws://127.0.0.1:PORT" and runs until SIGINT or SIGTERM.

#include "support/fake_obs.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

// Turns command-line options into a FakeObsOptions, starts a FakeObs on an io_context and serves
// until a signal arrives. The address is printed once the server object exists, with a flush so
// that a program reading the pipe sees it at once. Two threads run the same io_context, so
// handlers may run in parallel; the signal handler stops the server and then the context, which
// lets both run() calls return and the join finish.
int main(int argc, char** argv) {
  sorvel::test::FakeObsOptions options;
  bool addresses_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i onto the value it returns, so the loop's own ++i then skips it: with "--port 4455",
    // i goes from 1 to 2 here and the loop continues at 3. Call it once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoul(value()));
    } else if (arg == "--password") {
      options.password = value();
    } else if (arg == "--address") {
      // The first --address drops the default list and later ones append, so two of them leave
      // exactly those two.
      if (!addresses_given) options.addresses.clear();
      addresses_given = true;
      options.addresses.push_back(value());
    } else if (arg == "--never-hello") {
      options.never_hello = true;
    } else if (arg == "--refuse-identify") {
      options.refuse_identify = true;
    } else if (arg == "--reverse-batches") {
      options.reverse_batches = static_cast<unsigned>(std::stoul(value()));
    } else if (arg == "--screenshot-bytes") {
      options.screenshot_bytes = std::stoul(value());
    } else if (arg == "--interleave-events") {
      options.interleave_events = true;
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }
  boost::asio::io_context ioc;
  sorvel::test::FakeObs obs(ioc.get_executor(), options);
  std::cout << "fake-obs listening on " << obs.url() << std::endl;
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    obs.stop();
    ioc.stop();
  });
  std::thread second([&] { ioc.run(); });
  ioc.run();
  second.join();
  return 0;
}
