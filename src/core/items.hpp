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
#include <variant>

namespace sorvel {

namespace obs_cmd {
struct Connect {
  std::string host;
  std::uint16_t port = 4455;
  std::string password;
};
struct Disconnect {};
struct Request {
  std::string request_type;
  std::optional<std::string> correlation_id;
  std::optional<nlohmann::json> request_data;  // an object when present
};
}  // namespace obs_cmd
using ObsCommand = std::variant<obs_cmd::Connect, obs_cmd::Disconnect, obs_cmd::Request>;

struct ObsResponse {
  std::string correlation_id;
  nlohmann::json response_data;  // null when OBS sent none
  // OBS's "requestStatus" object as it came, only when it reported "result": false.
  std::optional<nlohmann::json> request_status;
};

namespace relay_cmd {
struct Connect {
  std::string url;  // sorvelBackendUrl as stored
  std::string token;
  std::string api_key;
};
struct Disconnect {};
struct ObsStatus {
  std::string status;  // "connected" or "disconnected"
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
