#pragma once
// A plain obs-websocket v5 client for the benchmark and the end-to-end tests: it identifies
// itself (with authentication when the server asks and a password is given) and sends
// requests, many in flight at once, matching each RequestResponse by its requestId. The same
// code talks to OBS directly and to the local service's "/dev/obs".

#include "core/channel.hpp"
#include "net/websocket.hpp"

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

class ObsWsClient : public std::enable_shared_from_this<ObsWsClient> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Connected {
    std::shared_ptr<ObsWsClient> client;  // null on failure
    std::string error;
  };
  // Connects, reads Hello, identifies and waits for Identified, all within `bound`.
  static boost::asio::awaitable<Connected> connect(std::string url, std::string password,
                                                   Clock::duration bound);

  // Sends one request and returns the RequestResponse's "d" object, or nothing when no answer
  // came within `bound` or the connection ended.
  boost::asio::awaitable<std::optional<nlohmann::json>> call(std::string request_type,
                                                             std::optional<nlohmann::json> data,
                                                             Clock::duration bound);

  // Closes the connection (closing handshake); pending calls end without an answer.
  boost::asio::awaitable<void> close();
  bool open() const { return open_.load(); }

  struct Slot;

 private:
  explicit ObsWsClient(std::shared_ptr<net::WsConnection> ws) : ws_(std::move(ws)) {}
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<ObsWsClient> self);

  std::shared_ptr<net::WsConnection> ws_;
  std::atomic<bool> open_{true};
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>> pending_;
};

}  // namespace sorvel::bench
