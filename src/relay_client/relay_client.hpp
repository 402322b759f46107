#pragma once
// RelayClient: the agent's one task that keeps the WebSocket to the service's relay, on the link
// strand. Its reader hands each request of the service to the OBS side (ObsGate: in the agent,
// the remote-control guard before the OBS client) and answers pings in place; each answer comes
// back the same way (ResponseSink), a call on the strand with no queue between.
// Relay commands connect, disconnect and report the OBS state; the client reconnects with
// back-off. Every wait is bounded (connecting, each write) and every frame capped in size.

#include "core/items.hpp"
#include "net/websocket.hpp"
#include "relay_client/relay_machine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::relay {

// Emits a named event to every listener; failures are the emitter's business.
using EmitFn = std::function<void(std::string_view event, const nlohmann::json& payload)>;

enum class LogStream { out, err };
// One diagnostic line without its line break. The default writes to stdout/stderr.
using LogFn = std::function<void(LogStream stream, std::string_view line)>;
void log_to_console(LogStream stream, std::string_view line);

// A request whose correlation id or type is longer than this cannot be answered sensibly.
inline constexpr std::size_t kMaxCorrelationId = 1024;
inline constexpr std::size_t kMaxRequestType = 256;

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
  // Lives in a shared_ptr: its reader holds one.
  RelayClient(EmitFn emit, RelayCommandReceiver commands, std::shared_ptr<LinkJunction> junction,
              RelayClientOptions options = {});

  // Runs on the calling coroutine's strand until the relay command channel is closed,
  // registered as junction->relay meanwhile.
  boost::asio::awaitable<void> run();

  void deliver(ObsResponse response) override;

  void report(std::string_view line) const { err(line); }
  // After run() has ended for good.
  void retire();

 private:
  struct Held {
    std::string correlation_id;
    std::string text;
  };

  boost::asio::awaitable<bool> attempt();
  boost::asio::awaitable<void> connection_loop();
  // True when the task should end.
  boost::asio::awaitable<bool> wait_before_retry();
  boost::asio::awaitable<std::optional<RelayCommand>> next_command();
  static boost::asio::awaitable<void> read_frames(std::shared_ptr<RelayClient> self,
                                                  std::shared_ptr<net::WsConnection> ws,
                                                  std::uint64_t generation);
  // True when the frame ends the connection.
  bool on_frame(net::WsConnection& ws, net::Frame& frame);
  void on_text(net::WsConnection& ws, const std::string& text);
  void send_response(const std::string& correlation_id, std::string text);
  void end_connection(bool closing);

  void out(std::string_view line) const { options_.log(LogStream::out, line); }
  void err(std::string_view line) const { options_.log(LogStream::err, line); }
  void emit_status(bool connected) const;
  void emit_refusal(const Refusal& refusal) const;
  // "relay-link" for each change of what the link does; no "disconnected" before anything else.
  void announce(RelayLinkState state);

  EmitFn emit_;
  RelayCommandReceiver commands_;
  std::shared_ptr<LinkJunction> junction_;
  RelayClientOptions options_;
  RelayMachine machine_;
  boost::asio::any_io_executor ex_;  // the link strand
  std::shared_ptr<Waker> waker_;
  std::optional<RelayLinkState> announced_;

  std::shared_ptr<net::WsConnection> ws_;  // the open connection, if any
  std::uint64_t generation_ = 0;           // of ws_: a reader of an older one does nothing
  bool reader_ended_ = false;
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
};

// Starts one RelayClient task on ex, which must be the link strand; it lives until the command
// channel closes. An internal error is logged and the client starts again.
void start_relay_client(const boost::asio::any_io_executor& ex, EmitFn emit,
                        RelayCommandReceiver commands, std::shared_ptr<LinkJunction> junction,
                        RelayClientOptions options = {});

// The same as a coroutine on the caller's strand (tests).
boost::asio::awaitable<void> run_relay_client(std::shared_ptr<RelayClient> client);

}  // namespace sorvel::relay
