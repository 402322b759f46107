#pragma once
// The agent's link to OBS Studio. One ObsClient lives on the link strand: it takes Connect,
// Disconnect and the power commands from its command channel, dials and identifies (ObsMachine
// decides when), forwards the service's requests handed to it (ObsGate) and hands OBS's answers
// back (ResponseSink), each a call on the link strand, through the remote-control guard in the
// agent. "obs-status" tells the rest of the agent whether OBS is connected; "obs-link" tells the
// window what the link is doing.
//
// Memory is bounded whatever the peers do: requests waiting for OBS (for identification or for
// their answer) are capped in number and bytes, and a request beyond the caps is answered at
// once with a failed requestStatus; OBS's messages are capped in size.

#include "core/codes.hpp"
#include "core/events.hpp"
#include "core/items.hpp"
#include "net/websocket.hpp"
#include "obs_client/obs_machine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace sorvel::obs {

// The comment of the overloaded answer (RequestStatus::not_ready) to a request the agent could
// not hold for OBS.
inline constexpr std::string_view kOverloadedComment =
    "The agent is overloaded: too many requests are waiting for OBS";

// The requestStatus of a request whose answer holds more than kMaxObsValues values:
// obs-websocket's RequestProcessingFailed.
inline constexpr int kTooLargeCode = code(RequestStatus::processing_failed);
inline constexpr std::string_view kTooLargeComment =
    "The agent could not pass on OBS's answer: it holds too many JSON values";

struct ObsClientConfig {
  std::chrono::steady_clock::duration retry_delay = std::chrono::seconds(5);
  std::chrono::steady_clock::duration retry_max = std::chrono::seconds(60);
  std::chrono::steady_clock::duration connect_bound = std::chrono::seconds(10);
  // The quick retries after a lost OBS, and the link's liveness (see ObsTiming).
  std::chrono::steady_clock::duration quick_retry = ObsTiming{}.quick_retry;
  std::chrono::steady_clock::duration quick_period = ObsTiming{}.quick_period;
  std::chrono::steady_clock::duration ping_after = ObsTiming{}.ping_after;
  std::chrono::steady_clock::duration answer_deadline = ObsTiming{}.answer_deadline;
  std::chrono::steady_clock::duration check_deadline = ObsTiming{}.check_deadline;
  // What may wait for OBS at once (sent and unanswered, or held while identifying).
  std::size_t max_waiting_requests = 256;
  std::size_t max_waiting_bytes = 16 * 1024 * 1024;
  // Large enough for a 4K screenshot as Base64.
  std::size_t max_message = 64 * 1024 * 1024;
  std::optional<std::chrono::steady_clock::duration> write_timeout = std::chrono::seconds(15);
  std::optional<net::KeepAlive> keep_alive = net::KeepAlive{};
  // Shared with the relay link, so that a burst of answers and requests leaves together.
  std::shared_ptr<net::WriteGroup> write_group;
  // Where the "[OBS] " lines go; empty: standard output / standard error.
  std::function<void(std::string_view)> info;
  std::function<void(std::string_view)> error;

  ObsTiming timing() const {
    return {retry_delay,  retry_max,  connect_bound,   quick_retry,
            quick_period, ping_after, answer_deadline, check_deadline};
  }
};

// Runs the OBS client on the calling coroutine's strand until every command sender is gone,
// registered as junction->obs meanwhile. An internal error is logged and the client goes on.
asio::awaitable<void> run_obs_client(ObsCommandReceiver commands,
                                     std::shared_ptr<LinkJunction> junction,
                                     std::shared_ptr<EventEmitter> events,
                                     ObsClientConfig config = {});

// Starts run_obs_client as a task of its own on ex, which must be the link strand.
void start_obs_client(asio::any_io_executor ex, ObsCommandReceiver commands,
                      std::shared_ptr<LinkJunction> junction, std::shared_ptr<EventEmitter> events,
                      ObsClientConfig config = {});

}  // namespace sorvel::obs
