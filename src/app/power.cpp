/*
 * Turns sleep, wake and network changes into commands for the relay and OBS links, and holds back
 * a sleep until both links are down. A sleep's callback waits in sleep_done_ while the status
 * events, a timer and the closing call of prepare_for_sleep each try to finish it. Whoever takes
 * the callback out under the mutex is the one that runs it, so it runs once. A wake or a second
 * sleep announcement also releases a callback that is still waiting.
 */
#include "app/power.hpp"

#include "core/log.hpp"

#include <boost/asio/steady_timer.hpp>

namespace sorvel::app {

std::shared_ptr<LinkPower> LinkPower::create(asio::any_io_executor ex, ObsCommandSender obs_tx,
                                             RelayCommandSender relay_tx, EventBus& bus,
                                             std::shared_ptr<const StatusFlags> flags,
                                             std::chrono::milliseconds close_bound) {
  std::shared_ptr<LinkPower> power(new LinkPower(
      std::move(ex), std::move(obs_tx), std::move(relay_tx), std::move(flags), close_bound));
  // Weak: the bus lives as long as the agent, and its listeners with it.
  std::weak_ptr<LinkPower> weak = power;
  // Runs on every status event of either link; finish_sleep returns at once unless a sleep is
  // waiting and both flags are down.
  auto check = [weak](const EventPayload&) {
    if (auto alive = weak.lock()) alive->finish_sleep(false);
  };
  bus.listen("obs-status", check);
  bus.listen("relay-status", check);
  return power;
}

LinkPower::LinkPower(asio::any_io_executor ex, ObsCommandSender obs_tx, RelayCommandSender relay_tx,
                     std::shared_ptr<const StatusFlags> flags,
                     std::chrono::milliseconds close_bound)
    : ex_(ex),
      obs_(SendQueue<ObsCommand>::create(ex, std::move(obs_tx))),
      relay_(SendQueue<RelayCommand>::create(ex, std::move(relay_tx))),
      flags_(std::move(flags)),
      close_bound_(close_bound) {}

template <class Command>
void LinkPower::to_both(Command command) {
  // The relay first: the service hears the agent is going before OBS's link goes down.
  relay_->push(command);
  obs_->push(command);
}

void LinkPower::prepare_for_sleep(std::function<void()> done) {
  log::info("[Power] going to sleep: closing the links");
  unsigned sleep = 0;
  std::function<void()> earlier;
  {
    std::lock_guard lock(mutex_);
    earlier = std::exchange(sleep_done_, std::move(done));
    // Numbers this sleep for its timer: if sleep 1's timer fires while sleep 2 waits, it compares
    // 1 with 2 and returns.
    sleep = ++sleeps_;
  }
  if (earlier) earlier();  // a second announcement: the first need not wait any more
  to_both(power_cmd::Suspend{});
  auto timer = std::make_shared<asio::steady_timer>(ex_, close_bound_);
  // The handler holds the timer, which would otherwise be destroyed on return and its wait
  // cancelled; the object itself is held only weakly.
  timer->async_wait([timer, weak = weak_from_this(), sleep](const boost::system::error_code&) {
    auto alive = weak.lock();
    if (!alive) return;
    {
      std::lock_guard lock(alive->mutex_);
      if (alive->sleeps_ != sleep || !alive->sleep_done_) return;
    }
    log::info("[Power] the links did not close in time: sleeping all the same");
    alive->finish_sleep(true);
  });
  finish_sleep(false);  // nothing was connected
}

void LinkPower::finish_sleep(bool anyway) {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    if (!sleep_done_) return;
    if (!anyway && (flags_->obs_connected || flags_->relay_connected)) return;
    // Taken under the lock but called after it, so a callback that calls back in here cannot
    // deadlock on the mutex.
    done = std::exchange(sleep_done_, nullptr);
  }
  done();
}

void LinkPower::resumed() {
  log::info("[Power] woke up: reconnecting");
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    done = std::exchange(sleep_done_, nullptr);
  }
  if (done) done();  // the sleep is over, whatever it waited for
  to_both(power_cmd::Resume{});
}

void LinkPower::network_changed(bool available) {
  log::info(available ? "[Power] the network changed" : "[Power] no network");
  to_both(power_cmd::NetworkChanged{available});
}

platform::PowerHandlers LinkPower::handlers() {
  std::weak_ptr<LinkPower> weak = weak_from_this();
  platform::PowerHandlers out;
  out.before_sleep = [weak](std::function<void()> done) {
    if (auto alive = weak.lock()) return alive->prepare_for_sleep(std::move(done));
    // With the object gone there are no links to wait for, so the sleep is released at once.
    done();
  };
  out.resumed = [weak] {
    if (auto alive = weak.lock()) alive->resumed();
  };
  out.network_changed = [weak](bool available) {
    if (auto alive = weak.lock()) alive->network_changed(available);
  };
  return out;
}

}  // namespace sorvel::app
