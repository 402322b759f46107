#pragma once
// What travels between the agent's long-lived tasks: the items of the two command channels, and
// the junction through which the relay and OBS clients hand each other requests and responses.

#include "core/channel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sorvel {

// The items with fields have constructors on purpose: GCC 12 destroys an aggregate that is
// brace-initialised inside a co_await expression twice (send(relay_cmd::Connect{...}) was a
// double free); with a constructor the same line is safe.

// The computer's power and network, as the platform reports them; both links take the same three.
namespace power_cmd {
// Sleep is coming: close cleanly (the relay with 1001) and dial nothing until Resume.
struct Suspend {};
// The computer woke: every back-off starts again and the link is dialled at once.
struct Resume {};
// available: the network is back (a back-off wait ends at once); otherwise it changed, and an
// open link is checked at once with a ping and a short deadline.
struct NetworkChanged {
  NetworkChanged() = default;
  explicit NetworkChanged(bool available) : available(available) {}
  bool available = true;
};
}  // namespace power_cmd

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
// A request of the service for OBS. It travels by ObsGate::forward, not by the command channel.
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
using ObsCommand = std::variant<obs_cmd::Connect, obs_cmd::Disconnect, power_cmd::Suspend,
                                power_cmd::Resume, power_cmd::NetworkChanged>;

struct ObsResponse {
  ObsResponse() = default;
  ObsResponse(std::string correlation_id, nlohmann::json response_data,
              std::optional<nlohmann::json> request_status = std::nullopt)
      : correlation_id(std::move(correlation_id)),
        response_data(std::move(response_data)),
        request_status(std::move(request_status)) {}
  std::string correlation_id;
  nlohmann::json response_data;  // null when OBS sent none
  // OBS's "requestStatus" object as it came, only when it reported "result": false; or the
  // agent's own failure in the same shape.
  std::optional<nlohmann::json> request_status;
};

// The two links meet on the link strand through these calls (in the agent with the remote-control
// guard between them, which is both), so a relayed request crosses no queue and no thread of
// ours on its way to OBS and back. Only on the link strand.
class ObsGate {  // the OBS client's side
 public:
  virtual ~ObsGate() = default;
  // Sends the request to OBS, or answers it at once with a failure when it cannot wait, or
  // drops it (ResponseSink::unanswered) when OBS is not connected. Never waits.
  virtual void forward(obs_cmd::Request request) = 0;
};
class ResponseSink {  // the relay client's side
 public:
  virtual ~ResponseSink() = default;
  // Sends the response to the service now, or keeps it (bounded) until the relay is back.
  virtual void deliver(ObsResponse response) = 0;
  // A request handed to ObsGate::forward that will get no answer: OBS was not connected, or
  // its connection ended first. Each forwarded request ends in exactly one deliver or this.
  virtual void unanswered(std::string /*correlation_id*/) {}
  // An Event (op 5) from OBS, by its eventType with its eventData (null when none); and a new
  // connection identified.
  virtual void obs_event(std::string_view /*event_type*/,
                         const nlohmann::json& /*event_data*/ = nlohmann::json()) {}
  virtual void obs_identified() {}
};
// Each client registers itself while it runs; null while it does not.
struct LinkJunction {
  ObsGate* obs = nullptr;
  ResponseSink* relay = nullptr;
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
using RelayCommand = std::variant<relay_cmd::Connect, relay_cmd::Disconnect, relay_cmd::ObsStatus,
                                  power_cmd::Suspend, power_cmd::Resume, power_cmd::NetworkChanged>;

using ObsCommandSender = Sender<ObsCommand>;
using ObsCommandReceiver = Receiver<ObsCommand>;
using RelayCommandSender = Sender<RelayCommand>;
using RelayCommandReceiver = Receiver<RelayCommand>;

}  // namespace sorvel
