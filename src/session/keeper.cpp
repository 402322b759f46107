#include "session/keeper.hpp"

#include "core/log.hpp"
#include "core/startup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace sorvel::session {

namespace asio = boost::asio;
using json = nlohmann::json;
using Outcome = Renewal::Outcome;

// A command waiting for the renewal under way; its timer is cancelled when the outcome is in.
struct SessionKeeper::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<Renewal> result;
};

std::shared_ptr<SessionKeeper> SessionKeeper::create(asio::any_io_executor strand,
                                                     SessionTargets targets, RenewalTiming timing) {
  return std::shared_ptr<SessionKeeper>(
      new SessionKeeper(std::move(strand), std::move(targets), timing));
}

SessionKeeper::SessionKeeper(asio::any_io_executor strand, SessionTargets targets,
                             RenewalTiming timing)
    : strand_(std::move(strand)), targets_(std::move(targets)), timing_(timing), timer_(strand_) {}

void SessionKeeper::relay_refused() {
  asio::post(strand_, [self = shared_from_this()] { self->refused_here(); });
}

void SessionKeeper::handshake_refused() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->targets_.store->lock()->refreshToken.empty()) return;
    self->refused_here();
  });
}

SessionKeeper::Clock::duration SessionKeeper::fresh_window() const {
  const Clock::duration lifetime = lifetime_.value_or(seen_lifetime_);
  if (lifetime <= Clock::duration{}) return timing_.fresh_tokens;
  return std::min<Clock::duration>(timing_.fresh_tokens, lifetime / 2);
}

SessionKeeper::Clock::duration SessionKeeper::renewal_interval() const {
  // Tokens that last less than twice the interval are renewed as often as they run out.
  if (!lifetime_) return timing_.min_interval;
  return std::min<Clock::duration>(timing_.min_interval, *lifetime_ / 2);
}

void SessionKeeper::refused_here() {
  if (running_ || scheduled_) return;
  const auto now = Clock::now();
  const bool fresh = last_renewed_ && now - *last_renewed_ < fresh_window();
  if (!fresh && token_since_ && now - *token_since_ >= timing_.min_interval) {
    seen_lifetime_ = std::max(seen_lifetime_, now - *token_since_);
  }
  refused_in_a_row_ = fresh ? refused_in_a_row_ + 1 : 0;
  if (refused_in_a_row_ >= timing_.refused_in_a_row) {
    log::error("[Session] the service keeps refusing fresh tokens: signing out");
    std::string refresh = targets_.store->lock()->refreshToken;
    reset_here();
    asio::co_spawn(
        strand_,
        end("keeps-refusing", std::string(kKeepsRefusingText), std::move(refresh), generation_),
        asio::detached);
    return;
  }
  Clock::duration wait{};
  if (last_renewed_) {
    wait = std::max(Clock::duration{}, *last_renewed_ + renewal_interval() - now);
  }
  schedule(wait);
}

void SessionKeeper::reset(std::optional<std::chrono::seconds> lifetime) {
  asio::dispatch(strand_, [self = shared_from_this(), lifetime] { self->reset_here(lifetime); });
}

void SessionKeeper::reset_here(std::optional<std::chrono::seconds> lifetime) {
  ++generation_;
  timer_.cancel();
  scheduled_ = false;
  running_ = false;
  last_renewed_.reset();
  lifetime_ = lifetime;
  seen_lifetime_ = {};
  token_since_ = Clock::now();
  refused_in_a_row_ = 0;
  retry_ = {};
  // Commands waiting for a renewal of the old session: it no longer matters to them.
  for (auto& waiter : std::exchange(waiters_, {})) {
    waiter->result = Renewal{Outcome::superseded, {}};
    waiter->timer.cancel();
  }
  if (ended_announced_) {
    ended_announced_ = false;
    targets_.events->emit("session-ended", json{{"reason", nullptr}});
  }
  if (notice_announced_) announce_renewal({{"state", "ok"}});
}

void SessionKeeper::schedule(Clock::duration wait) {
  scheduled_ = true;
  timer_.expires_after(wait);
  timer_.async_wait([self = shared_from_this(), generation = generation_](auto error) {
    if (error || generation != self->generation_ || !self->scheduled_) return;
    self->scheduled_ = false;
    self->start_attempt();
  });
}

void SessionKeeper::start_attempt() {
  // Marked at once: the coroutine starts later, and a second ask meanwhile must join it.
  running_ = true;
  asio::co_spawn(strand_, attempt(generation_), asio::detached);
}

asio::awaitable<void> SessionKeeper::attempt(std::uint64_t generation) {
  auto self = shared_from_this();
  SessionTargets targets = targets_;
  Renewal renewal = co_await renew_session(std::move(targets));
  co_await asio::dispatch(strand_, asio::use_awaitable);
  if (generation != generation_) co_return;  // reset meanwhile: the waiters were answered
  running_ = false;
  for (auto& waiter : std::exchange(waiters_, {})) {
    waiter->result = renewal;
    waiter->timer.cancel();
  }
  finish(renewal);
  if (renewal.outcome == Outcome::refused) {
    log::error("[Session] the service refused the refresh token: signed out");
    // The service's refusal cleared the pair already; an absent refresh token leaves the dead
    // access token behind, which goes the same way.
    std::string refresh = targets_.store->lock()->refreshToken;
    reset_here();
    co_await end("refused", std::string(kSessionRefusedText), std::move(refresh), generation_);
  }
}

void SessionKeeper::finish(const Renewal& renewal) {
  switch (renewal.outcome) {
    case Outcome::renewed:
    case Outcome::not_stored:
      last_renewed_ = token_since_ = Clock::now();
      if (renewal.lifetime) lifetime_ = *renewal.lifetime;
      retry_ = {};
      if (renewal.outcome == Outcome::not_stored) {
        announce_renewal({{"state", "not-stored"}, {"message", renewal.text}});
      } else if (notice_announced_) {
        announce_renewal({{"state", "ok"}});
      }
      break;
    case Outcome::unreachable: {
      retry_ = retry_ == Clock::duration{}
                   ? Clock::duration(timing_.retry_first)
                   : std::min<Clock::duration>(2 * retry_, timing_.retry_max);
      const auto seconds = std::chrono::round<std::chrono::seconds>(retry_).count();
      log::error("[Session] could not renew the sign-in (" + renewal.text + "); trying again in " +
                 std::to_string(seconds) + " s");
      announce_renewal(
          {{"state", "waiting"}, {"retryInSeconds", seconds}, {"message", renewal.text}});
      schedule(retry_);
      break;
    }
    case Outcome::superseded:
    case Outcome::refused_superseded:
    case Outcome::refused:
    case Outcome::channel_closed:
      break;
  }
}

void SessionKeeper::announce_renewal(json payload) {
  notice_announced_ = payload.value("state", "") != "ok";
  targets_.events->emit("session-renewal", payload);
}

// Runs after reset_here(), so that the announcement is not withdrawn at once; `refresh` names
// the pair that ended and `generation` the reset, so a sign-in since keeps its own.
asio::awaitable<void> SessionKeeper::end(std::string reason, std::string message,
                                         std::string refresh, std::uint64_t generation) {
  auto self = shared_from_this();
  SessionTargets targets = targets_;
  co_await clear_session(std::move(targets), std::move(refresh));
  co_await asio::dispatch(strand_, asio::use_awaitable);
  if (generation != generation_) co_return;  // a sign-in came in between
  // Without a session the links have nothing to serve; the user's wish for OBS stays, so that
  // the next sign-in brings it back.
  if (targets_.obs) {
    co_await disconnect_both(targets_.obs->obs_tx, targets_.relay_tx);
  } else {
    RelayCommand disconnect = relay_cmd::Disconnect{};
    co_await targets_.relay_tx.send(std::move(disconnect));
  }
  ended_announced_ = true;
  targets_.events->emit("session-ended", json{{"reason", reason}, {"message", message}});
}

asio::awaitable<Renewal> SessionKeeper::renew_now() {
  auto self = shared_from_this();
  co_await asio::dispatch(strand_, asio::use_awaitable);
  // No session, or one without a refresh token: nothing to renew, and nothing ends by asking.
  if (targets_.store->lock()->refreshToken.empty()) {
    co_return Renewal{Outcome::refused, std::string(kNoRefreshTokenAvailable)};
  }
  if (last_renewed_ && Clock::now() - *last_renewed_ < renewal_interval()) {
    co_return Renewal{Outcome::renewed, {}};  // the stored pair is fresh
  }
  if (scheduled_) {  // asked now: the wait for a retry is over
    scheduled_ = false;
    timer_.cancel();
  }
  auto waiter = std::make_shared<Waiter>(strand_);
  waiters_.push_back(waiter);
  // The renewal is bounded by the HTTP client's time limit; this bound only guards the wait.
  waiter->timer.expires_after(std::chrono::minutes(5));
  if (!running_) start_attempt();  // may finish before it returns: nothing to wait for then
  if (!waiter->result) co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!waiter->result) {
    std::erase(waiters_, waiter);
    co_return Renewal{Outcome::unreachable, "The renewal of the sign-in did not finish in time"};
  }
  co_return std::move(*waiter->result);
}

}  // namespace sorvel::session
