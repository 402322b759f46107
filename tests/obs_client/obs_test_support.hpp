#pragma once
// A running OBS client with its channels, a recording event emitter and captured log lines.

#include "core/events.hpp"
#include "core/items.hpp"
#include "obs_client/client.hpp"
#include "support/async_test.hpp"
#include "support/channel_blocking.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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

// Stands in for the relay client: keeps every response the OBS client hands it.
class RecordingSink final : public ResponseSink {
 public:
  void deliver(ObsResponse response) override {
    std::lock_guard lock(mutex_);
    responses_.push_back(std::move(response));
  }
  std::vector<ObsResponse> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(responses_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<ObsResponse> responses_;
};

// A running OBS client on a strand of the runtime, with its command channel and a recording
// relay side. Declare after the AsyncRuntime so it goes first.
struct ObsClientHarness {
  explicit ObsClientHarness(AsyncRuntime& rt, obs::ObsClientConfig config)
      : strand(asio::make_strand(rt.context())) {
    auto [ctx, crx] = make_channel<ObsCommand>();
    commands = std::move(ctx);
    junction->relay = sink.get();
    config.info = [this](std::string_view l) { out.add(l); };
    config.error = [this](std::string_view l) { err.add(l); };
    if (!config.write_group) config.write_group = net::make_write_group(strand);  // as in the agent
    done = asio::co_spawn(strand,
                          obs::run_obs_client(std::move(crx), junction, events, std::move(config)),
                          asio::use_future);
  }
  ~ObsClientHarness() { close(); }

  void send(ObsCommand command) { ASSERT_TRUE(blocking_send(commands, std::move(command))); }
  void connect(std::uint16_t port, std::string password = {}, std::string host = "127.0.0.1") {
    send(obs_cmd::Connect{std::move(host), port, std::move(password)});
  }
  // Hands the request to the client as the relay client does, on the link strand.
  void request(std::string type, std::optional<std::string> correlation_id,
               std::optional<nlohmann::json> data = std::nullopt) {
    asio::post(strand, [this, request = obs_cmd::Request(std::move(type), std::move(correlation_id),
                                                         std::move(data))]() mutable {
      if (junction->obs) junction->obs->forward(std::move(request));
    });
  }
  // Ends the client (its command channel closes) and waits for it.
  bool close() {
    commands = ObsCommandSender();
    return !done.valid() || done.wait_for(kBound) == std::future_status::ready;
  }

  std::vector<ObsResponse> take_responses(std::size_t n) {
    std::vector<ObsResponse> got;
    eventually([&] {
      for (auto& r : sink->take()) got.push_back(std::move(r));
      return got.size() >= n;
    });
    return got;
  }
  std::size_t status_count() const { return events->of("obs-status").size(); }

  asio::strand<asio::io_context::executor_type> strand;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<LinkJunction> junction = std::make_shared<LinkJunction>();
  Lines out, err;
  ObsCommandSender commands;
  std::future<void> done;
};

}  // namespace sorvel::test
