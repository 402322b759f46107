#pragma once
// RelayClient: the agent's one task that keeps the WebSocket to the service's relay. It forwards
// each request of the service to the OBS client, sends each OBS response back, reports the OBS
// state, answers pings and reconnects with back-off, driven only by relay commands.

#include "core/items.hpp"
#include "relay_client/relay_machine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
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

struct RelayClientOptions {
  RelayTiming timing;
  // None by default: an attempt takes as long as the network makes it.
  std::optional<std::chrono::steady_clock::duration> connect_timeout;
  LogFn log = log_to_console;
};

class RelayClient {
 public:
  RelayClient(EmitFn emit, RelayCommandReceiver commands, ObsResponseReceiver responses,
              ObsCommandSender obs_commands, RelayClientOptions options = {});

  // Runs until the relay command channel is closed. Start it once with co_spawn.
  boost::asio::awaitable<void> run();

 private:
  struct Connection;

  boost::asio::awaitable<std::optional<Connection>> attempt();
  boost::asio::awaitable<void> connection_loop(Connection& connection);
  // True when the task should end.
  boost::asio::awaitable<bool> wait_before_retry();
  boost::asio::awaitable<std::optional<RelayCommand>> next_command();

  void out(std::string_view line) const { options_.log(LogStream::out, line); }
  void err(std::string_view line) const { options_.log(LogStream::err, line); }
  void emit_status(bool connected) const;
  void emit_refusal(const Refusal& refusal) const;

  EmitFn emit_;
  RelayCommandReceiver commands_;
  ObsResponseReceiver responses_;
  ObsCommandSender obs_commands_;
  RelayClientOptions options_;
  RelayMachine machine_;
  std::shared_ptr<Waker> waker_;
  bool responses_closed_ = false;
};

// Starts one RelayClient task on the executor; it lives until the command channel closes.
void start_relay_client(const boost::asio::any_io_executor& ex, EmitFn emit,
                        RelayCommandReceiver commands, ObsResponseReceiver responses,
                        ObsCommandSender obs_commands, RelayClientOptions options = {});

}  // namespace sorvel::relay
