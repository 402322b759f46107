#pragma once
// Sign-in links (sorvel://auth?token=...&refresh_token=...). Any web page can open one, so a
// valid link is only kept as pending until the user accepts it in the window; it expires. Before
// the user is asked, the agent checks whose account the link signs in to, so that the question
// can name it.

#include "core/events.hpp"
#include "core/items.hpp"
#include "core/settings_store.hpp"
#include "core/startup.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel {

struct AuthLink {
  std::string token;
  std::optional<std::string> refresh_token;
  bool operator==(const AuthLink&) const = default;
};

// The link's tokens, or nullopt when the text is not a sorvel URL (scheme in any case) with the
// host exactly "auth" and a "token" query parameter. Query values are form-decoded (percent
// escapes and "+"); the first pair of a name counts. Values that are not valid UTF-8 or hold
// control characters are refused: they cannot be tokens and would corrupt headers and JSON.
std::optional<AuthLink> parse_auth_link(std::string_view url);

// The account a link signs in to, as the service's profile names it. Shown to the user before
// they accept; never the token.
struct LinkAccount {
  std::string username;
  std::string email;
  bool operator==(const LinkAccount&) const = default;
};

// What the agent found out about the pending link: the account, or nullopt when the profile
// could not be fetched or read.
struct LinkCheck {
  std::optional<LinkAccount> account;
  bool operator==(const LinkCheck&) const = default;
};

// The longest user name or e-mail address shown; a longer one counts as unreadable.
inline constexpr std::size_t kMaxAccountText = 256;

// The account from a profile answer's body: under "data" when that is an object, else the whole
// body; "username" and "email" must be non-empty strings of clean text (no control characters)
// of at most kMaxAccountText bytes.
std::optional<LinkAccount> read_link_account(const nlohmann::json& body);

// {"account":{"email":...,"username":...}} or {"account":null}: the "sign-in-link" event's
// payload and the pending_sign_in_link command's answer.
nlohmann::json link_check_json(const LinkCheck& check);

class SignInLinks {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr Clock::duration kLifetime = std::chrono::minutes(5);

  explicit SignInLinks(Now now = nullptr);

  // Keeps a valid link as the pending one (replacing any older, and its check); the link, or
  // nullopt for anything else.
  std::optional<AuthLink> offer(std::string_view url);
  // Records the check of `link`; false when it is no longer the pending one (taken, dropped,
  // replaced or expired meanwhile) or was checked already.
  bool set_check(const AuthLink& link, LinkCheck check);
  // The pending link's check; nullopt while there is no pending link or it is being checked.
  std::optional<LinkCheck> checked();
  bool has_pending();
  // Takes the pending link; nullopt when there is none (or it expired).
  std::optional<AuthLink> take();
  // Drops the pending link; false when there was none.
  bool drop();

 private:
  void expire_locked();

  Now now_;
  std::mutex mutex_;
  std::optional<AuthLink> pending_;
  std::optional<LinkCheck> check_;
  Clock::time_point received_;
};

// What applying an accepted link needs.
struct SignInTargets {
  std::shared_ptr<SettingsStore> store;
  RelayCommandSender relay_tx;
  std::shared_ptr<EventEmitter> events;
  std::function<void()> show_and_focus;  // may be empty
  asio::any_io_executor executor;
  std::optional<ObsRejoin> obs;  // none: OBS is left as it is
};

// Stores the link's tokens (a link without a refresh token clears the stored one) and saves
// (blocking: the credential store, so call it on the ordered worker), then starts the follow-up
// task: relay Connect, OBS Connect as rejoin_obs allows, show and focus the window,
// "settings-updated". Returns the error text
// ("The sign-in could not be stored: ...") when the save failed; the follow-up runs all the same.
std::optional<std::string> apply_auth_link(const AuthLink& link, const SignInTargets& targets);

}  // namespace sorvel
