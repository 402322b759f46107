#pragma once
// What travels between the agent's long-lived tasks: the items of the three channels and the
// map from OBS request ids to relay correlation ids.

#include "core/channel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

namespace sorvel {

// The items with fields have constructors on purpose: GCC 12 destroys an aggregate that is
// brace-initialised inside a co_await expression twice (send(relay_cmd::Connect{...}) was a
// double free); with a constructor the same line is safe.

namespace obs_cmd {
struct Connect {
  Connect() = default;
  Connect(std::string host, std::uint16_t port, std::string password)
      : host(std::move(host)), port(port), password(std::move(password)) {}
  std::string host;
  std::uint16_t port = 4455;
  std::string password;
};
struct Disconnect {};
struct Request {
  Request() = default;
  Request(std::string request_type, std::optional<std::string> correlation_id = std::nullopt,
          std::optional<nlohmann::json> request_data = std::nullopt)
      : request_type(std::move(request_type)),
        correlation_id(std::move(correlation_id)),
        request_data(std::move(request_data)) {}
  std::string request_type;
  std::optional<std::string> correlation_id;
  std::optional<nlohmann::json> request_data;  // an object when present
};
}  // namespace obs_cmd
using ObsCommand = std::variant<obs_cmd::Connect, obs_cmd::Disconnect, obs_cmd::Request>;

struct ObsResponse {
  ObsResponse() = default;
  ObsResponse(std::string correlation_id, nlohmann::json response_data,
              std::optional<nlohmann::json> request_status = std::nullopt)
      : correlation_id(std::move(correlation_id)),
        response_data(std::move(response_data)),
        request_status(std::move(request_status)) {}
  std::string correlation_id;
  nlohmann::json response_data;  // null when OBS sent none
  // OBS's "requestStatus" object as it came, only when it reported "result": false.
  std::optional<nlohmann::json> request_status;
};

namespace relay_cmd {
struct Connect {
  Connect() = default;
  Connect(std::string url, std::string token, std::string api_key)
      : url(std::move(url)), token(std::move(token)), api_key(std::move(api_key)) {}
  std::string url;  // sorvelBackendUrl as stored
  std::string token;
  std::string api_key;
};
struct Disconnect {};
struct ObsStatus {
  ObsStatus() = default;
  ObsStatus(std::string status) : status(std::move(status)) {}  // NOLINT: implicit on purpose
  std::string status;                                           // "connected" or "disconnected"
};
}  // namespace relay_cmd
using RelayCommand = std::variant<relay_cmd::Connect, relay_cmd::Disconnect, relay_cmd::ObsStatus>;

using ObsCommandSender = Sender<ObsCommand>;
using ObsCommandReceiver = Receiver<ObsCommand>;
using ObsResponseSender = Sender<ObsResponse>;
using ObsResponseReceiver = Receiver<ObsResponse>;
using RelayCommandSender = Sender<RelayCommand>;
using RelayCommandReceiver = Receiver<RelayCommand>;

// OBS request id -> relay correlation id. The mutex is held for one map operation only.
class PendingRequests {
 public:
  void insert(std::string request_id, std::string correlation_id) {
    std::lock_guard lock(mutex_);
    map_.insert_or_assign(std::move(request_id), std::move(correlation_id));
  }
  std::optional<std::string> take(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(request_id);
    if (it == map_.end()) return std::nullopt;
    std::string correlation_id = std::move(it->second);
    map_.erase(it);
    return correlation_id;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> map_;
};

}  // namespace sorvel
