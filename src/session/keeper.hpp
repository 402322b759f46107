#pragma once
// Keeps the session alive with no page open: when the service closes the relay with 1008 (the
// access token ran out), or refuses the relay's handshake with 403 while a refresh token is
// held (a token that ran out while the path was down), the keeper renews the pair and the relay
// reconnects with it. It renews at most once per min_interval, retries a renewal that could not
// reach the service (5 s doubling to 5 min), and ends the session when the service refuses the
// refresh token or keeps refusing fresh tokens.
//
// What is fresh follows the token's own lifetime: the "expires_in" of the latest sign-in or
// renewal, else the longest time a token was seen to last (from its sign-in or renewal to the
// refusal that ended it, counted only when that is at least min_interval, as refusals of fresh
// tokens come at once). A refusal counts against fresh tokens only within half that lifetime
// (and within fresh_tokens); with a lifetime known, renewals may also come that often.
//
// Announces (both states, replayed to a page that loads later):
//   "session-renewal" {"state": "ok"} after a renewal;
//                     {"state": "waiting", "retryInSeconds": n, "message": why} while it retries;
//                     {"state": "not-stored", "message": why} when renewed but not stored;
//   "session-ended"   {"reason": "refused" | "keeps-refusing", "message": text} when it ended the
//                     session; {"reason": null} once a sign-in or a sign-out makes that old news.
//
// Every state change happens on the strand it is given; the entry points may be called from
// any thread.

#include "session/session.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::session {

struct RenewalTiming {
  // At most one renewal in this long: each one rotates the tokens and writes them.
  std::chrono::milliseconds min_interval{std::chrono::seconds(30)};
  // A renewal that could not reach the service is tried again after this, doubling…
  std::chrono::milliseconds retry_first{std::chrono::seconds(5)};
  // …up to this.
  std::chrono::milliseconds retry_max{std::chrono::minutes(5)};
  // A 1008 this soon after a renewal (and within half the token's lifetime) refuses the tokens
  // it gave; a later one is an expiry.
  std::chrono::milliseconds fresh_tokens{std::chrono::minutes(2)};
  // Connections with fresh tokens closed with 1008 in a row before the session ends.
  int refused_in_a_row = 3;
};

inline constexpr std::string_view kKeepsRefusingText =
    "The service keeps refusing this sign-in. Please sign in again.";
inline constexpr std::string_view kSessionRefusedText =
    "The service no longer accepts this sign-in. Please sign in again.";

class SessionKeeper : public std::enable_shared_from_this<SessionKeeper> {
 public:
  using Clock = std::chrono::steady_clock;

  // `strand` serialises the keeper; `targets` is what a renewal uses (its obs sender also takes
  // the OBS Disconnect when the session ends).
  static std::shared_ptr<SessionKeeper> create(boost::asio::any_io_executor strand,
                                               SessionTargets targets, RenewalTiming timing = {});

  // The relay was closed with 1008: renew, unless a renewal is already on its way.
  void relay_refused();
  // The relay's handshake was answered with 403: as relay_refused while a refresh token is held;
  // without one there is nothing to renew, and the relay goes on as it does.
  void handshake_refused();

  // A new session, or none (a sign-in, a sign-out): forgets the old one's timing and counts,
  // drops a scheduled retry and withdraws an announced end. lifetime: the new access token's,
  // when the service said.
  void reset(std::optional<std::chrono::seconds> lifetime = std::nullopt);

  // refresh_session: renews now and answers its outcome; joins a renewal under way; answers
  // at once (renewed) when one succeeded less than min_interval ago, and at once with "No
  // refresh token available" when there is none.
  boost::asio::awaitable<Renewal> renew_now();

 private:
  SessionKeeper(boost::asio::any_io_executor strand, SessionTargets targets, RenewalTiming timing);

  void refused_here();
  Clock::duration fresh_window() const;
  Clock::duration renewal_interval() const;
  void schedule(Clock::duration wait);
  void start_attempt();
  boost::asio::awaitable<void> attempt(std::uint64_t generation);
  void finish(const Renewal& renewal);
  void reset_here(std::optional<std::chrono::seconds> lifetime = std::nullopt);
  boost::asio::awaitable<void> end(std::string reason, std::string message, std::string refresh,
                                   std::uint64_t generation);
  void announce_renewal(nlohmann::json payload);

  boost::asio::any_io_executor strand_;
  SessionTargets targets_;
  RenewalTiming timing_;

  std::optional<Clock::time_point> last_renewed_;
  std::optional<Clock::duration> lifetime_;       // as the service said
  Clock::duration seen_lifetime_{};               // the longest a token was seen to last
  std::optional<Clock::time_point> token_since_;  // the sign-in or renewal of the token in use
  int refused_in_a_row_ = 0;
  Clock::duration retry_{};
  boost::asio::steady_timer timer_;
  bool scheduled_ = false;
  bool running_ = false;
  bool ended_announced_ = false;
  bool notice_announced_ = false;
  // Bumped by reset: a renewal that ends afterwards belongs to a session that is gone.
  std::uint64_t generation_ = 0;
  // Commands waiting for the renewal under way.
  struct Waiter;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace sorvel::session
