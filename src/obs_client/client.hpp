#pragma once
// The agent's link to OBS Studio: one ObsClient task takes ObsCommand items (connect,
// disconnect, forward a request), and one ObsReader task per identified connection hands the
// matching responses to the relay client as ObsResponse items. "obs-status" tells the rest of
// the agent whether OBS is connected.
//
// Retrying: a connection attempt that fails earns one retry after retry_delay for each command
// handled while the client is idle (the commands wait meanwhile). A connection that was up and
// ends without a Disconnect is retried by itself after retry_delay, then after doubling delays
// up to retry_max, until it is back; during those waits commands are taken at once (a Request
// is dropped, a Connect or Disconnect ends the retrying). Connect + identify is bounded by
// connect_bound, so a peer that accepts TCP and stays silent cannot freeze the link.

#include "core/events.hpp"
#include "core/items.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace sorvel::obs {

struct ObsClientConfig {
  std::chrono::steady_clock::duration retry_delay = std::chrono::seconds(5);
  std::chrono::steady_clock::duration retry_max = std::chrono::seconds(60);
  std::chrono::steady_clock::duration connect_bound = std::chrono::seconds(10);
  // Where the "[OBS] " lines go; empty: standard output / standard error.
  std::function<void(std::string_view)> info;
  std::function<void(std::string_view)> error;
};

// The wait before retry number `attempt` (0-based) after a lost connection:
// retry_delay doubled attempt times, at most retry_max.
std::chrono::steady_clock::duration lost_connection_delay(unsigned attempt,
                                                          const ObsClientConfig& config);

// Runs the OBS client until every command sender is gone. Never fails.
asio::awaitable<void> run_obs_client(ObsCommandReceiver commands, ObsResponseSender responses,
                                     std::shared_ptr<PendingRequests> pending,
                                     std::shared_ptr<EventEmitter> events,
                                     ObsClientConfig config = {});

// Starts run_obs_client as a task of its own on ex.
void start_obs_client(asio::any_io_executor ex, ObsCommandReceiver commands,
                      ObsResponseSender responses, std::shared_ptr<PendingRequests> pending,
                      std::shared_ptr<EventEmitter> events, ObsClientConfig config = {});

}  // namespace sorvel::obs
