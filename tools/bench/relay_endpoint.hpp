#pragma once
// The benchmark's stand-in for the service: a loopback server with the relay endpoint and the
// sign-in an agent needs before it dials it, so that requests go bench -> agent -> OBS with no
// other process in the path. It speaks only the wire protocol, so any agent that does can be
// measured, whatever its insides.
//
//   POST /user/auth/login            any e-mail and password: this run's token pair
//   POST /user/auth/logout           200
//   WebSocket /user/obs-agent/relay  "Authorization: Bearer <this run's access token>", else 403
//
// One agent at a time holds the relay (the newest connection wins). Requests go out as
// {"correlationId":..,"requestType":..,"requestData":..}; query responses are matched by their
// correlation id; agent_status messages are kept; pongs and anything else are ignored.

#include "core/channel.hpp"
#include "net/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sorvel::bench {

class RelayEndpoint : public std::enable_shared_from_this<RelayEndpoint> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Started {
    std::shared_ptr<RelayEndpoint> endpoint;  // null when the server could not start
    std::string error;
  };
  // Listens on 127.0.0.1, on a port of the system's choosing.
  static Started start(const boost::asio::any_io_executor& ex);

  // What the agent's "sorvelBackendUrl" setting must hold: "ws://127.0.0.1:PORT".
  std::string backend_url() const;

  // Whether an agent holds the relay now, how many relay connections were accepted so far, and
  // the last agent_status it reported ("" before the first). Safe from any thread.
  bool agent_connected() const;
  int connections() const { return connections_.load(); }
  std::string agent_status() const;

  // Sends one request over the relay and returns the agent's query response, or nothing when
  // no agent holds the relay, no answer came within `bound`, or the relay ended meanwhile.
  boost::asio::awaitable<std::optional<nlohmann::json>> call(std::string request_type,
                                                             std::optional<nlohmann::json> data,
                                                             Clock::duration bound);

  // Stops listening and drops every connection. Idempotent.
  void stop();

  struct Slot;

 private:
  RelayEndpoint(boost::asio::any_io_executor ex, std::string access_token)
      : ex_(std::move(ex)), access_token_(std::move(access_token)) {}
  static boost::asio::awaitable<net::HttpResponse> serve_http(std::shared_ptr<RelayEndpoint> self,
                                                              net::HttpRequest request);
  static boost::asio::awaitable<net::UpgradeDecision> decide_upgrade(
      std::shared_ptr<RelayEndpoint> self, net::HttpRequest request);
  static boost::asio::awaitable<void> serve_agent(std::shared_ptr<RelayEndpoint> self,
                                                  std::shared_ptr<net::WsConnection> ws);

  boost::asio::any_io_executor ex_;
  const std::string access_token_;
  std::shared_ptr<net::Server> server_;
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> next_id_{1};

  mutable std::mutex mutex_;
  std::shared_ptr<net::WsConnection> agent_;
  std::string agent_status_;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
};

}  // namespace sorvel::bench
