#pragma once
// The account session: sign-in, session refresh and sign-out against the service's REST
// endpoints. Each command sends one JSON POST with a client of its own, bounded in time and in
// the answer's size, stores the new tokens (so they reach the credential store) and then points
// the relay client at the service.
//
// The settings lock is only taken to copy or store fields, never across the request, the write
// to the credential store (on the ordered worker) or the wait for room on the relay command
// channel. Passwords and tokens never reach a log line.

#include "core/events.hpp"
#include "core/items.hpp"
#include "core/ordered_worker.hpp"
#include "core/result.hpp"
#include "core/settings_store.hpp"
#include "core/startup.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::session {

// What the commands reach: the settings, the relay client's command channel and the events.
struct SessionTargets {
  std::shared_ptr<SettingsStore> store;
  RelayCommandSender relay_tx;
  std::shared_ptr<EventEmitter> events;
  // Writes the settings: the credential store blocks, and the commands run where the links are
  // served. Required; outlives the commands.
  OrderedWorker* writer = nullptr;
  net::HttpOptions http;
  // A sign-in brings OBS back as rejoin_obs allows; none: OBS is left as it is.
  std::optional<ObsRejoin> obs;
};

// Error texts of the commands themselves; the rest come from the service or the HTTP client.
inline constexpr std::string_view kLoginFailed = "Login failed";
inline constexpr std::string_view kNoAccessToken = "No access token in response";
inline constexpr std::string_view kNoRefreshTokenAvailable = "No refresh token available";
inline constexpr std::string_view kRefreshFailed = "Session refresh failed";
inline constexpr std::string_view kNoRefreshedAccessToken = "No access token in refresh response";
inline constexpr std::string_view kNoRefreshedRefreshToken = "No refresh token in refresh response";
inline constexpr std::string_view kChannelClosed = "channel closed";

struct LoginTokens {
  std::string access_token;
  std::string refresh_token;  // empty when the service sent none
  // The access token's lifetime, when the service gave one ("expires_in", seconds).
  std::optional<std::chrono::seconds> lifetime;

  // {"accessToken": ..., "refreshToken": ...}, in that order.
  nlohmann::ordered_json to_json() const;
};

// Signs in with e-mail and password; on success the tokens are stored (the refresh token is
// cleared when the service sent none) and the relay client is told to connect with them, then
// the OBS client with the stored target as rejoin_obs allows. When
// they cannot be stored the command fails with "The sign-in could not be stored: ..." after the
// relay was told and "settings-updated" announced them: signed in for this run only.
boost::asio::awaitable<Result<LoginTokens>> login(SessionTargets targets, std::string email,
                                                  std::string password);

// Trades the stored refresh token for a new pair, stores it, announces "settings-updated" and
// reconnects the relay client. The service's refusal of the refresh token (a 4xx other than 408
// and 429) clears the stored pair and announces it: the session has ended. Every other failure
// leaves the tokens as they were, except "channel closed" and "The sign-in could not be
// stored: ...", which come after the new pair was taken (and the relay told of it).
boost::asio::awaitable<Result<std::nullptr_t>> refresh_session(SessionTargets targets);

// One renewal, read for what it means to the session (refresh_session is its command form).
struct Renewal {
  enum class Outcome {
    renewed,             // the new pair is stored and the relay told
    not_stored,          // renewed and in use, but not stored: text says why
    superseded,          // a sign-in came in between and its tokens stay
    refused_superseded,  // the service refused the old refresh token, but a sign-in came in
                         // between and its tokens stay (text: the refusal)
    refused,         // the service refused the refresh token, or there is none: the session is over
    unreachable,     // offline, a time-out, a 5xx, a malformed answer: the tokens stay
    channel_closed,  // renewed, but the relay client is gone
  };
  Renewal(Outcome outcome, std::string text = {},
          std::optional<std::chrono::seconds> lifetime = std::nullopt)
      : outcome(outcome), text(std::move(text)), lifetime(lifetime) {}
  Outcome outcome;
  std::string text;  // the failure's text
  // The command form answers null: the session has fresh tokens.
  bool ok() const { return outcome == Outcome::renewed || outcome == Outcome::superseded; }
  std::optional<std::chrono::seconds> lifetime;  // of the new access token, when the service said
};

boost::asio::awaitable<Renewal> renew_session(SessionTargets targets);

// Ends the stored session here: clears the pair while its refresh token is still `refresh`,
// writes that and announces "settings-updated". False when another pair came in between.
boost::asio::awaitable<bool> clear_session(SessionTargets targets, std::string refresh);

// What the service is asked to revoke after a sign-out.
struct Revocation {
  std::string address;
  std::string access_token;
};

// Signs out here: takes the stored tokens, clears them and stores the empty pair. Returns what
// is left to revoke; nullopt when there was no access token.
boost::asio::awaitable<std::optional<Revocation>> sign_out(SessionTargets targets);

// Asks the service to revoke a session already ended here. Bounded by the HTTP client's time
// limit; a failure is only logged.
boost::asio::awaitable<void> revoke(SessionTargets targets, Revocation revocation);

// sign_out, then revoke in the background: the sign-out takes effect at once whether or not the
// service can be reached. Never fails. The caller disconnects the links.
boost::asio::awaitable<void> logout(SessionTargets targets);

}  // namespace sorvel::session
