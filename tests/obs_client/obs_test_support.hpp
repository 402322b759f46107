#pragma once
// A running OBS client with its channels, a recording event emitter and captured log lines.

#include "core/events.hpp"
#include "core/items.hpp"
#include "obs_client/client.hpp"
#include "support/async_test.hpp"

#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace sorvel::test {

class RecordingEvents final : public EventEmitter {
 public:
  void emit_ordered(std::string_view name, const EventPayload& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload.dump());
  }
  // The payloads of one event, in emission order.
  std::vector<std::string> of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count_starting(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix);
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline const std::string kConnected = R"({"connected":true})";
inline const std::string kDisconnected = R"({"connected":false})";

// Owns the client's channels. Declare after the AsyncRuntime so it goes first.
struct ObsClientHarness {
  explicit ObsClientHarness(AsyncRuntime& rt, obs::ObsClientConfig config) {
    auto [ctx, crx] = make_channel<ObsCommand>();
    auto [rtx, rrx] = make_channel<ObsResponse>();
    commands = std::move(ctx);
    responses = std::move(rrx);
    config.info = [this](std::string_view l) { out.add(l); };
    config.error = [this](std::string_view l) { err.add(l); };
    done = asio::co_spawn(
        rt.context(),
        obs::run_obs_client(std::move(crx), std::move(rtx), pending, events, std::move(config)),
        asio::use_future);
  }
  ~ObsClientHarness() { close(); }

  void send(ObsCommand command) { ASSERT_TRUE(commands.blocking_send(std::move(command))); }
  void connect(std::uint16_t port, std::string password = {}, std::string host = "127.0.0.1") {
    send(obs_cmd::Connect{std::move(host), port, std::move(password)});
  }
  void request(std::string type, std::optional<std::string> correlation_id,
               std::optional<nlohmann::json> data = std::nullopt) {
    send(obs_cmd::Request{std::move(type), std::move(correlation_id), std::move(data)});
  }
  // Ends the client (its command channel closes) and waits for it.
  bool close() {
    commands = ObsCommandSender();
    return !done.valid() || done.wait_for(kBound) == std::future_status::ready;
  }

  std::vector<ObsResponse> take_responses(std::size_t n) {
    std::vector<ObsResponse> got;
    eventually([&] {
      while (auto polled = responses.try_receive().item) got.push_back(std::move(*polled));
      return got.size() >= n;
    });
    return got;
  }
  std::size_t status_count() const { return events->of("obs-status").size(); }

  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
  Lines out, err;
  ObsCommandSender commands;
  ObsResponseReceiver responses;
  std::future<void> done;
};

}  // namespace sorvel::test
