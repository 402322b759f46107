#pragma once
// RelayClient: the agent's one task that keeps the WebSocket to the service's relay, on the link
// strand, built as the OBS client is: RelayMachine decides, apply() carries out its Step. Every
// event goes through the machine: commands (one loop over the command channel), the attempt's
// result and every frame (one receive loop per connection), pongs, the timer (back-off, ping,
// deadline) and the answers OBS hands back. The service's requests go to the OBS side (ObsGate:
// in the agent, the remote-control guard before the OBS client) and each answer comes back the
// same way (ResponseSink), a call on the strand with no queue between. Every wait is bounded
// (connecting, each write, a silent service) and every frame capped in size.

#include "core/items.hpp"
#include "net/websocket.hpp"
#include "relay_client/relay_machine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::relay {

// Emits a named event to every listener; failures are the emitter's business.
using EmitFn = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// One diagnostic line without its line break. The default writes to stdout/stderr.
using LogFn = std::function<void(LogStream stream, std::string_view line)>;
void log_to_console(LogStream stream, std::string_view line);

struct RelayClientOptions {
  RelayTiming timing;
  // Resolve, TCP, TLS and the upgrade together.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(15);
  std::size_t max_message = 4 * 1024 * 1024;  // a request of the service
  std::optional<std::chrono::steady_clock::duration> write_timeout = std::chrono::seconds(15);
  // Answers not yet taken by the service; beyond this it is not reading, and the link is redialled.
  std::size_t max_queued_bytes = 160 * 1024 * 1024;
  // While more than this waits for a slow service, a new request is answered at once as
  // overloaded instead of being sent to OBS: the answers flow at the service's pace.
  std::size_t max_answer_backlog = 16 * 1024 * 1024;
  // Answers kept while the relay is down, sent when it is back.
  std::size_t max_held_responses = 256;
  std::size_t max_held_bytes = 64 * 1024 * 1024;
  std::optional<net::KeepAlive> keep_alive = net::KeepAlive{};
  std::shared_ptr<net::WriteGroup> write_group;  // shared with the OBS link
  LogFn log = log_to_console;
};

class RelayClient final : public ResponseSink, public std::enable_shared_from_this<RelayClient> {
 public:
  // Lives in a shared_ptr: its receive loop and timer hold one.
  RelayClient(EmitFn emit, RelayCommandReceiver commands, std::shared_ptr<LinkJunction> junction,
              RelayClientOptions options = {});

  // Runs on the calling coroutine's strand until the relay command channel is closed,
  // registered as junction->relay meanwhile.
  boost::asio::awaitable<void> run();

  void deliver(ObsResponse response) override;

  void report(std::string_view line) const { options_.log(LogStream::err, line); }
  // After run() has ended for good: nothing of this client acts any more.
  void retire();

 private:
  void apply(RelayStep step);
  void let_go(relay_act::LetGo::Close close);
  void arm_timer();
  // One connection from dialling to its end: connect, then the receive loop.
  static boost::asio::awaitable<void> attempt(std::shared_ptr<RelayClient> self,
                                              std::uint64_t generation, std::string address);
  boost::asio::awaitable<void> connect_and_read(std::uint64_t generation, std::string address);
  // A frame of the open link; true when it ends the connection.
  bool on_frame(net::Frame& frame);

  EmitFn emit_;
  RelayCommandReceiver commands_;
  std::shared_ptr<LinkJunction> junction_;
  RelayClientOptions options_;
  RelayMachine machine_;
  boost::asio::any_io_executor ex_;  // the link strand
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::optional<Clock::time_point> armed_at_;  // what timer_ waits for
  std::uint64_t timer_generation_ = 0;
  bool started_ = false;
  bool retired_ = false;

  // Bumped whenever the connection or attempt in hand is let go: an attempt or a receive loop
  // of an older generation sees it and does nothing more.
  std::uint64_t generation_ = 0;
  std::shared_ptr<net::WsConnection> link_;  // the open connection, if any
};

// Starts one RelayClient task on ex, which must be the link strand; it lives until the command
// channel closes. An internal error is logged and the client starts again.
void start_relay_client(const boost::asio::any_io_executor& ex, EmitFn emit,
                        RelayCommandReceiver commands, std::shared_ptr<LinkJunction> junction,
                        RelayClientOptions options = {});

// The same as a coroutine on the caller's strand (tests).
boost::asio::awaitable<void> run_relay_client(std::shared_ptr<RelayClient> client);

}  // namespace sorvel::relay
