/*
 * Turns a sign-in URL into tokens, holds at most one such link while the user decides, and applies
 * it once accepted. SignInLinks gives each offered link a new id; the account check and the user's
 * answer carry that id, so a late result cannot land on a newer link. The expected path is offer,
 * next_check, set_check and end_check, then take or drop, and apply_auth_link with what was taken.
 * Pending link, check and counters share one mutex, and expiry is tested on access rather than by
 * a timer.
 */
#include "core/auth_link.hpp"
#include "core/uri_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace sorvel {

namespace {

// The casts matter: tolower is undefined for negative values, which a plain char above 0x7F can
// have.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Well-formed UTF-8 without control characters.
bool is_clean_text(std::string_view s) {
  // Decodes one character per round. The bytes C3 A9 give len 2 and cp 0x03, then (0x03 << 6) |
  // 0x29 = 0xE9, which is accepted.
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by len. It refuses overlong forms: C0
    // AF decodes to 0x2F, below the 0x80 that two bytes require. The surrogate range is refused as
    // well.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
    i += len;
  }
  return true;
}

}  // namespace

std::optional<AuthLink> parse_auth_link(std::string_view url) {
  // Boost.URL 1.81 asserts, or reads uninitialised memory without assertions, on some texts
  // that are not URIs ("sorvel:\xff", "a:[") and on an empty query before a fragment ("?#"). A
  // link comes from any web page, so only URI characters after "sorvel://" reach it.
  static constexpr std::string_view kPrefix = "sorvel://";
  if (!uri_characters_only(url) || !iequals(url.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (!iequals(u.scheme(), "sorvel") || !u.has_authority() || u.encoded_host() != "auth") {
    return std::nullopt;
  }
  if (u.encoded_query().empty()) return std::nullopt;  // no token, and the "?#" fault
  std::optional<std::string> token, refresh;
  // params() decodes percent escapes and "+" as in form data.
  for (auto param : u.params()) {
    if (param.key == "token" && !token) token = param.value;
    if (param.key == "refresh_token" && !refresh) refresh = param.value;
  }
  if (!token || !is_clean_text(*token) || (refresh && !is_clean_text(*refresh))) {
    return std::nullopt;
  }
  return AuthLink{std::move(*token), std::move(refresh)};
}

std::optional<LinkAccount> read_link_account(const nlohmann::json& body) {
  const nlohmann::json* profile = &body;
  // A body that is not an object leaves profile on the body itself, and the check below then
  // refuses it.
  if (auto data = body.find("data"); body.is_object() && data != body.end() && data->is_object())
    profile = &*data;
  if (!profile->is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = profile->find(key);
    if (it == profile->end() || !it->is_string()) return std::nullopt;
    const auto& value = it->get_ref<const std::string&>();
    if (value.empty() || value.size() > kMaxAccountText || !is_clean_text(value))
      return std::nullopt;
    return value;
  };
  auto username = text("username");
  auto email = text("email");
  if (!username || !email) return std::nullopt;
  return LinkAccount{std::move(*username), std::move(*email)};
}

nlohmann::json link_check_json(const LinkCheck& check, std::uint64_t id) {
  nlohmann::json out = nlohmann::json::object();
  // The key is present even without an account, so the page sees an explicit null.
  out["account"] = nullptr;
  out["id"] = id;
  if (check.account) {
    out["account"] = {{"email", check.account->email}, {"username", check.account->username}};
  } else {
    out["problem"] = check.refused ? "refused" : "unreachable";
  }
  return out;
}

// An empty function selects the steady clock, so changes to the system time do not shorten or
// extend a link's life; a supplied one lets the caller control time.
SignInLinks::SignInLinks(Now now) : now_(now ? std::move(now) : Now(Clock::now)) {}

// The caller must hold mutex_. A link is gone once exactly kLifetime has passed, and its check
// goes with it, so check_ is never left describing a link that expired.
void SignInLinks::expire_locked() {
  if (pending_ && now_() - received_ >= kLifetime) {
    pending_.reset();
    check_.reset();
  }
}

std::optional<OfferedLink> SignInLinks::offer(std::string_view url) {
  // Parsed before the lock is taken; an invalid URL leaves the current pending link and its check
  // untouched.
  auto link = parse_auth_link(url);
  if (!link) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are not reused, so the initial checking_id_ of 0 matches no link.
  pending_ = OfferedLink{++last_id_, std::move(*link)};
  check_.reset();
  received_ = now_();
  return pending_;
}

bool SignInLinks::set_check(std::uint64_t id, LinkCheck check) {
  std::lock_guard lock(mutex_);
  expire_locked();
  // Covers a check that finishes late: if link 4 replaced link 3 meanwhile, the result for 3 is
  // dropped. The first result for a link stands.
  if (!pending_ || pending_->id != id || check_) return false;
  check_ = std::move(check);
  return true;
}

std::optional<LinkCheck> SignInLinks::checked() {
  auto check = checked_with_id();
  if (!check) return std::nullopt;
  return check->second;
}

// Returns the id and check from under one lock, so the pair belongs to the same link.
std::optional<std::pair<std::uint64_t, LinkCheck>> SignInLinks::checked_with_id() {
  std::lock_guard lock(mutex_);
  expire_locked();
  if (!pending_ || !check_) return std::nullopt;
  return std::pair{pending_->id, *check_};
}

// Call with mutex_ held and after expire_locked, so that an expired link is reported as none
// pending.
std::optional<std::string> SignInLinks::mismatch_locked(std::uint64_t id) const {
  if (!pending_) return std::string(kNoPendingLink);
  if (pending_->id != id) return std::string(kLinkReplaced);
  return std::nullopt;
}

Result<AuthLink> SignInLinks::take(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  expire_locked();
  if (auto mismatch = mismatch_locked(id)) return Error{std::move(*mismatch)};
  // Returns before anything is cleared, so the refused link remains until it is dropped, replaced
  // or expires. A link still unchecked, or whose check could not reach the service, can be taken.
  if (check_ && check_->refused) return Error{std::string(kLinkRefused)};
  check_.reset();
  // mismatch_locked has established that a link is pending, so the exchanged optional holds a
  // value.
  return std::exchange(pending_, std::nullopt)->link;
}

std::optional<std::string> SignInLinks::drop(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  expire_locked();
  if (auto mismatch = mismatch_locked(id)) return mismatch;
  check_.reset();
  pending_.reset();
  return std::nullopt;
}

std::optional<OfferedLink> SignInLinks::next_check() {
  std::lock_guard lock(mutex_);
  expire_locked();
  // The checking_id_ test stops a second check of the same link while its first is running, and
  // also after one that ended without a result. With links 1 and 2 under way, link 3 waits until
  // an end_check frees a place; if 4 arrives first, 3 is never checked.
  if (!pending_ || check_ || pending_->id == checking_id_ || checks_running_ >= kMaxChecks) {
    return std::nullopt;
  }
  ++checks_running_;
  checking_id_ = pending_->id;
  return pending_;
}

void SignInLinks::end_check() {
  std::lock_guard lock(mutex_);
  // Owed once for each link next_check handed out, even if the check failed or its link is gone; a
  // missed call would hold one of the kMaxChecks places for good.
  --checks_running_;
}

bool SignInLinks::has_pending() {
  std::lock_guard lock(mutex_);
  expire_locked();
  return pending_.has_value();
}

std::optional<AuthLink> SignInLinks::take() {
  std::lock_guard lock(mutex_);
  expire_locked();
  check_.reset();
  auto taken = std::exchange(pending_, std::nullopt);
  if (!taken) return std::nullopt;
  return std::move(taken->link);
}

bool SignInLinks::drop() {
  std::lock_guard lock(mutex_);
  expire_locked();
  check_.reset();
  return std::exchange(pending_, std::nullopt).has_value();
}

std::optional<std::string> apply_auth_link(const AuthLink& link, const SignInTargets& targets) {
  std::string backend = targets.store->snapshot().sorvelBackendUrl;
  // Written on this thread, which is the ordered worker.
  auto failure = targets.store->save([&](AgentSettings& settings) {
    settings.accessToken = link.token;
    // A refresh token kept from before may belong to another account: the next refresh would
    // sign the agent back into it.
    settings.refreshToken = link.refresh_token.value_or("");
  });
  // Taken after the save, so that the follow-up task connects and reports with the settings as
  // they now stand.
  AgentSettings copy = targets.store->snapshot();
  // The task outlives this call, so it owns copies of the URL, the settings and the targets, whose
  // shared pointer keeps the event emitter alive. Its steps run in order: the window and the
  // settings event wait for the relay send and, where OBS is included, for rejoin_obs.
  asio::co_spawn(
      targets.executor,
      [backend = std::move(backend), copy = std::move(copy),
       targets]() mutable -> asio::awaitable<void> {
        // A relay client that has ended is ignored, as is a window that does not exist.
        // Built before the co_await: GCC 12 destroys an aggregate temporary twice there.
        RelayCommand connect = relay_cmd::Connect{backend, copy.accessToken, copy.apiKey};
        co_await targets.relay_tx.send(std::move(connect));
        if (targets.obs) {
          ObsRejoin rejoin = *targets.obs;
          AgentSettings settings = copy;
          co_await rejoin_obs(std::move(settings), std::move(rejoin));
        }
        if (targets.show_and_focus) targets.show_and_focus();
        emit_settings_updated(*targets.events, copy);
      },
      asio::detached);
  // The sign-in works for this run all the same; the user learns that it will not outlive it.
  if (failure) return std::string(kSignInNotStored) + *failure;
  return std::nullopt;
}

}  // namespace sorvel
