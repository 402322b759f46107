#pragma once
// Sign-in links (sorvel://auth?token=...&refresh_token=...). Any web page can open one, so a
// valid link is only kept as pending until the user accepts it in the window; it expires.

#include "core/events.hpp"
#include "core/items.hpp"
#include "core/settings_store.hpp"

#include <chrono>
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

class SignInLinks {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr Clock::duration kLifetime = std::chrono::minutes(5);

  explicit SignInLinks(Now now = nullptr);

  // Keeps a valid link as the pending one (replacing any older); false for anything else.
  bool offer(std::string_view url);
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
  Clock::time_point received_;
};

// What applying an accepted link needs.
struct SignInTargets {
  std::shared_ptr<SettingsStore> store;
  RelayCommandSender relay_tx;
  std::shared_ptr<EventEmitter> events;
  std::function<void()> show_and_focus;  // may be empty
  asio::any_io_executor executor;
};

// Stores the link's tokens (a link without a refresh token clears the stored one) and saves
// (blocking: the credential store, so call it on the ordered worker), then starts the follow-up
// task: relay Connect, show and focus the window, "settings-updated". Returns the error text
// ("The sign-in could not be stored: ...") when the save failed; the follow-up runs all the same.
std::optional<std::string> apply_auth_link(const AuthLink& link, const SignInTargets& targets);

}  // namespace sorvel
