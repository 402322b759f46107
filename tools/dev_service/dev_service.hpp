#pragma once
// The local service: what tests, the benchmark and a developer run in place of the Sorvel
// service. One HTTP + WebSocket server (optional TLS) with
//   - the relay endpoint "/user/obs-agent/relay" (Bearer token, optional API key, JSON pings),
//   - the REST endpoints of the agent and its page (RestApi, over an in-memory store),
//   - "/dev/obs": obs-websocket v5 served by the OBS behind the connected agent,
//   - "/dev/health" and "/dev/admin/...": controls for tests and demos, loopback clients only.

#include "dev_service/rest_api.hpp"
#include "net/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::dev {

struct DevServiceOptions {
  net::ServerOptions server;  // addresses, port (8080 for the program), TLS files
  std::string api_key;        // when set, the relay requires this "api-key" header
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};  // zero: no JSON pings
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  std::function<void(std::string_view line)> log;  // default: standard output
};

class DevService {
 public:
  struct Started;
  static Started start(const boost::asio::any_io_executor& ex, ServiceConfig config,
                       DevServiceOptions options);

  ~DevService();
  std::uint16_t port() const;
  // Stops listening and drops every connection. Idempotent.
  void stop();

  // The controls behind "/dev/admin/...", for tests in the same process.
  nlohmann::json agents() const;                 // {"agents":[{...}]}
  std::size_t close_agents(std::uint16_t code);  // close every relay connection with a code
  std::size_t send_to_agents(const std::string& text);
  RestApi& rest();

  struct State;

 private:
  explicit DevService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct DevService::Started {
  std::unique_ptr<DevService> service;  // null when the server could not start
  std::string error;
  explicit operator bool() const { return service != nullptr; }
  DevService* operator->() const { return service.get(); }
};

}  // namespace sorvel::dev
