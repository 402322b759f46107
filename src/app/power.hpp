#pragma once
// The computer's sleep, wake and network changes as commands to both links. The platform's
// watch (core/power_watch.hpp) calls in; the links decide what each means for them.

#include "core/events.hpp"
#include "core/items.hpp"
#include "core/power_watch.hpp"
#include "core/send_queue.hpp"
#include "core/status.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace sorvel::app {

// How long the links get to close before a sleep; then the sleep goes on all the same.
inline constexpr std::chrono::milliseconds kSleepCloseBound{2000};

class LinkPower : public std::enable_shared_from_this<LinkPower> {
 public:
  // Listens to "obs-status" and "relay-status" on `bus`: register it after listen_status, whose
  // flags it reads. Callable from any thread; nothing waits.
  static std::shared_ptr<LinkPower> create(
      asio::any_io_executor ex, ObsCommandSender obs_tx, RelayCommandSender relay_tx, EventBus& bus,
      std::shared_ptr<const StatusFlags> flags,
      std::chrono::milliseconds close_bound = kSleepCloseBound);

  // Suspend to the relay, then to OBS; `done` runs once, when neither link is connected or once
  // close_bound has passed, on this thread or a runtime thread.
  void prepare_for_sleep(std::function<void()> done);
  // Resume to both: their back-offs start again and they dial at once.
  void resumed();
  // NetworkChanged to both.
  void network_changed(bool available);

  // What a platform watch calls.
  platform::PowerHandlers handlers();

 private:
  LinkPower(asio::any_io_executor ex, ObsCommandSender obs_tx, RelayCommandSender relay_tx,
            std::shared_ptr<const StatusFlags> flags, std::chrono::milliseconds close_bound);
  template <class Command>
  void to_both(Command command);
  // Runs a waiting `done` when both links are down (or `anyway`).
  void finish_sleep(bool anyway);

  asio::any_io_executor ex_;
  std::shared_ptr<SendQueue<ObsCommand>> obs_;
  std::shared_ptr<SendQueue<RelayCommand>> relay_;
  std::shared_ptr<const StatusFlags> flags_;
  std::chrono::milliseconds close_bound_;
  std::mutex mutex_;
  std::function<void()> sleep_done_;  // set while a sleep waits for the links
  unsigned sleeps_ = 0;               // the bound's timer ends only its own sleep
};

}  // namespace sorvel::app
