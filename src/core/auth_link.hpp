#pragma once
// Sign-in links (sorvel://auth?token=...&refresh_token=...). Any web page can open one, so a
// valid link is only kept as pending until the user accepts it in the window; it expires. Before
// the user is asked, the agent checks whose account the link signs in to, so that the question
// can name it.

#include "core/events.hpp"
#include "core/items.hpp"
#include "core/result.hpp"
#include "core/settings_store.hpp"
#include "core/startup.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
// could not be fetched or read; `refused` when the service refused the link's token (the link
// cannot sign in), as against a service that could not be asked.
struct LinkCheck {
  std::optional<LinkAccount> account;
  bool refused = false;
  bool operator==(const LinkCheck&) const = default;
};

// A link the user may be asked about, with the id that the question and its answer name.
struct OfferedLink {
  std::uint64_t id = 0;
  AuthLink link;
};

// Error texts of the sign-in link commands.
inline constexpr std::string_view kNoPendingLink = "No pending sign-in link";
inline constexpr std::string_view kLinkReplaced = "This sign-in link was replaced by a newer one";
inline constexpr std::string_view kLinkRefused =
    "The service refused this sign-in link: it cannot sign in";

// The longest user name or e-mail address shown; a longer one counts as unreadable.
inline constexpr std::size_t kMaxAccountText = 256;

// The account from a profile answer's body: under "data" when that is an object, else the whole
// body; "username" and "email" must be non-empty strings of clean text (no control characters)
// of at most kMaxAccountText bytes.
std::optional<LinkAccount> read_link_account(const nlohmann::json& body);

// {"account":{"email":...,"username":...} or null, "id": id, "problem": "refused" or
// "unreachable" (only when the account is null)}: the "sign-in-link" event's payload and the
// pending_sign_in_link command's answer.
nlohmann::json link_check_json(const LinkCheck& check, std::uint64_t id);

class SignInLinks {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr Clock::duration kLifetime = std::chrono::minutes(5);
  // Account checks under way at once: a flood of links costs at most a few profile requests,
  // since only the newest link is ever checked next.
  static constexpr int kMaxChecks = 2;

  explicit SignInLinks(Now now = nullptr);

  // Keeps a valid link as the pending one under a new id (replacing any older, and its check);
  // the link, or nullopt for anything else.
  std::optional<OfferedLink> offer(std::string_view url);
  // Records the check of the link with that id; false when it is no longer the pending one
  // (taken, dropped, replaced or expired meanwhile) or was checked already.
  bool set_check(std::uint64_t id, LinkCheck check);
  bool set_check(const OfferedLink& link, LinkCheck check) { return set_check(link.id, check); }
  // The pending link's check and id; nullopt while there is no pending link or it is being
  // checked.
  std::optional<LinkCheck> checked();
  std::optional<std::pair<std::uint64_t, LinkCheck>> checked_with_id();
  bool has_pending();
  // Takes the pending link; nullopt when there is none (or it expired).
  std::optional<AuthLink> take();
  // Takes the pending link if it has that id: otherwise kNoPendingLink, kLinkReplaced, or
  // kLinkRefused for a link whose token the service refused (it stays, to be dismissed).
  Result<AuthLink> take(std::uint64_t id);
  // Drops the pending link; false when there was none.
  bool drop();
  // Drops the pending link if it has that id: otherwise kNoPendingLink or kLinkReplaced.
  std::optional<std::string> drop(std::uint64_t id);

  // The pending link, when it needs a check and fewer than kMaxChecks are under way: the caller
  // checks it and calls end_check afterwards. Nullopt otherwise.
  std::optional<OfferedLink> next_check();
  void end_check();

 private:
  void expire_locked();
  std::optional<std::string> mismatch_locked(std::uint64_t id) const;

  Now now_;
  std::mutex mutex_;
  std::optional<OfferedLink> pending_;
  std::optional<LinkCheck> check_;
  Clock::time_point received_;
  std::uint64_t last_id_ = 0;
  std::uint64_t checking_id_ = 0;  // the newest link whose check was started
  int checks_running_ = 0;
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
