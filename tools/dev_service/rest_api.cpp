/*
 * Answers the HTTP calls of the agent and its page from memory: sign-in, token refresh, sign-out,
 * profile, whitelist, user search and streaming targets. The users come from JSON settings that
 * are checked once and then stay fixed; issued tokens, whitelists and targets live in maps inside
 * RestApi::State. RestApi::handle filters by path, answers preflights, parses the body and serves
 * the sign-in calls and the search, then checks method and token before it passes the caller's
 * user record to a State method. One mutex guards the maps: login, refresh_session and logout take
 * it themselves, while the other State methods expect it to be held.
 */
#include "dev_service/rest_api.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace sorvel::dev {
namespace {

using json = nlohmann::json;

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first, because the three-iterator std::equal would read past the end
  // of a shorter b. The casts are needed because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns the first match as a view into headers, so it must not outlive them. A missing header
// and one with an empty value look the same to the caller.
std::string_view find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

std::string random_hex(std::size_t bytes) {
  // One device per thread, so concurrent callers need no lock.
  static thread_local std::random_device device;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  while (out.size() < bytes * 2) {
    auto word = device();
    // Takes hex digits from the low end of the word, four bits at a time. The size test inside the
    // loop stops partway through a word: for 3 bytes it ends after 6 digits.
    for (int i = 0; i < 8 && out.size() < bytes * 2; ++i, word >>= 4) out += digits[word & 0xf];
  }
  return out;
}

std::string random_uuid() {
  std::string h = random_hex(16);
  h[12] = '4';                                                  // version 4
  // The two low bits of the random digit pick the variant digit: '7' gives 7 & 3 = 3, hence 'b'.
  // Index 16 opens the fourth group, as index 12 opens the third, once the dashes are in.
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];  // RFC 4122 variant
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

RestResponse json_response(unsigned status, const json& body) {
  RestResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

RestResponse message(unsigned status, std::string_view text) {
  return json_response(status, json{{"message", text}});
}

// http://localhost, http://127.0.0.1 and http://[::1], on any port: where a developer serves
// the page while trying it in a browser.
bool local_dev_origin(std::string_view origin) {
  for (std::string_view host : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    if (origin.substr(0, host.size()) != host) continue;
    auto rest = origin.substr(host.size());
    if (rest.empty()) return true;
    // What follows the host must be a colon and one to five digits: ":5173" passes, a bare ":"
    // does not, and neither does a trailing path.
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return false;
    return std::all_of(rest.begin() + 1, rest.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  }
  return false;
}

std::string_view path_of(std::string_view target) {
  // With neither '?' nor '#' both finds give npos, and substr then keeps the whole target.
  return target.substr(0, std::min(target.find('?'), target.find('#')));
}

constexpr std::string_view kWhitelist = "/user/obs-agent/whitelist";
constexpr std::string_view kTarget = "/user/profile/streaming/target";

// The id after "prefix/", or nullopt when the path is not prefix/{id} with a single segment.
std::optional<std::string_view> id_after(std::string_view path, std::string_view prefix) {
  // The "+ 1" demands at least one character after the slash, so "/user/obs-agent/whitelist/"
  // yields no id. The slash test keeps kTarget from matching "/user/profile/streaming/targets".
  if (path.size() <= prefix.size() + 1 || path.substr(0, prefix.size()) != prefix ||
      path[prefix.size()] != '/') {
    return std::nullopt;
  }
  auto id = path.substr(prefix.size() + 1);
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return id;
}

// Gives nullopt for a body that is not an object, a missing key and a value that is not a string
// alike. Handlers can therefore pass the null body of an empty POST straight in and answer 400.
std::optional<std::string> string_member(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  // Both positions are inclusive, hence the "+ 1": for " ab " b is 1 and e is 2, so two characters
  // are kept.
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string_view RestRequest::header(std::string_view name) const {
  return find_header(headers, name);
}
std::string_view RestResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

// Looks at the path alone: a known path with the wrong method still counts, and so does an id that
// does not exist. Query and fragment are cut first, so "/user/profile?x=1" is accepted while
// "/user/profile/" is not.
bool is_rest_path(std::string_view target) {
  auto path = path_of(target);
  for (std::string_view exact :
       {"/user/auth/login", "/user/auth/refresh", "/user/auth/logout", "/user/profile",
        "/user/public/search", "/user/profile/streaming/targets"}) {
    if (path == exact) return true;
  }
  return path == kWhitelist || id_after(path, kWhitelist) || id_after(path, kTarget) ||
         path == kTarget;
}

// Stops at the first problem and returns its text with no config, so a caller never receives a
// half-read one. Keys it does not know are ignored, and an absent optional key leaves the default
// in place.
ConfigResult parse_service_config(const json& settings) {
  auto fail = [](std::string text) { return ConfigResult{std::nullopt, std::move(text)}; };
  if (!settings.is_object()) return fail("the settings must be a JSON object");
  ServiceConfig config;
  for (auto [key, field] :
       {std::pair{"access_token_lifetime_seconds", &config.access_token_lifetime},
        std::pair{"refresh_token_lifetime_seconds", &config.refresh_token_lifetime}}) {
    auto it = settings.find(key);
    if (it == settings.end()) continue;
    // is_number_unsigned refuses negative numbers and also 3600.0, which JSON parsing stores as a
    // float. The upper bound is ten years, 315360000 seconds, which keeps the later conversion to
    // a signed count in range.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
        it->get<std::uint64_t>() > 10ull * 365 * 24 * 3600) {
      return fail(std::string("\"") + key + "\" must be a whole number of seconds above 0");
    }
    *field = std::chrono::seconds(it->get<std::int64_t>());
  }
  if (auto it = settings.find("tells_token_lifetime"); it != settings.end()) {
    if (!it->is_boolean()) return fail("\"tells_token_lifetime\" must be true or false");
    config.tells_lifetime = it->get<bool>();
  }
  auto users = settings.find("users");
  if (users == settings.end() || !users->is_array()) return fail("\"users\" must be a list");
  // These sets make each lookup key unique over all users, so the loops that return the first
  // match elsewhere cannot be ambiguous. An empty "users" list is accepted.
  std::set<std::string> uuids, names, emails, tokens;
  for (std::size_t i = 0; i < users->size(); ++i) {
    const json& u = (*users)[i];
    std::string where = "users[" + std::to_string(i) + "]";
    if (!u.is_object()) return fail(where + " must be an object");
    ServiceUser user;
    struct Field {
      const char* key;
      std::string* out;
      bool required;
    };
    for (auto [key, out, required] :
         {Field{"uuid", &user.uuid, true}, Field{"username", &user.username, true},
          Field{"email", &user.email, false}, Field{"password", &user.password, false},
          Field{"picture_url", &user.picture_url, false},
          Field{"subscription_status", &user.subscription_status, false},
          Field{"fixed_access_token", &user.fixed_access_token, false},
          Field{"fixed_refresh_token", &user.fixed_refresh_token, false}}) {
      auto it = u.find(key);
      if (it == u.end()) {
        if (required) return fail(where + " needs \"" + key + "\"");
        continue;
      }
      if (!it->is_string()) return fail(where + ": \"" + key + "\" must be a string");
      *out = it->get<std::string>();
    }
    if (user.uuid.empty() || user.username.empty()) {
      return fail(where + ": \"uuid\" and \"username\" must not be empty");
    }
    if (!uuids.insert(user.uuid).second) return fail(where + ": the uuid is used twice");
    // Names and e-mails are compared in lower case, so "Ann" and "ann" clash. Uuids and tokens are
    // compared exactly.
    if (!names.insert(lower(user.username)).second)
      return fail(where + ": the username is used twice");
    if (!user.email.empty() && !emails.insert(lower(user.email)).second) {
      return fail(where + ": the email is used twice");
    }
    // Access and refresh tokens share one set, so a user whose two fixed tokens are equal is
    // refused too. Empty means "not set" and may repeat.
    for (const auto* token : {&user.fixed_access_token, &user.fixed_refresh_token}) {
      if (!token->empty() && !tokens.insert(*token).second) {
        return fail(where + ": a fixed token is used twice");
      }
    }
    config.users.push_back(std::move(user));
  }
  return ConfigResult{std::move(config), {}};
}

// Reports an unreadable file, bad JSON and bad settings through the same error string, with the
// path in it, and does not throw for malformed JSON. An empty file counts as invalid JSON.
ConfigResult load_service_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ConfigResult{std::nullopt, "cannot read " + path};
  std::stringstream text;
  text << in.rdbuf();
  auto settings = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (settings.is_discarded()) return ConfigResult{std::nullopt, path + " is not valid JSON"};
  auto result = parse_service_config(settings);
  if (!result.config) result.error = path + ": " + result.error;
  return result;
}

// config and hooks are set by the RestApi constructor and only read afterwards, so they need no
// lock. The mutex is not recursive: calling login, refresh_session or logout while holding it
// would deadlock. The hooks run with it held, so they must not call back into RestApi.
struct RestApi::State {
  struct AccessEntry {
    std::string user;  // uuid
    Clock::time_point expires;
    std::string refresh_token;  // issued with it, revoked with it at sign-out
  };
  struct RefreshEntry {
    std::string user;
    Clock::time_point expires;
  };
  struct Target {
    std::string uuid;
    // Holds the platform in lower case as target_add stores it; it is the key for the
    // one-target-per-platform rule.
    std::string name;
    std::string stream_key;
    std::string custom_base_url;
  };
  struct UserData {
    std::vector<std::string> whitelist;  // uuids, in the order added
    std::vector<Target> targets;
  };

  ServiceConfig config;
  Hooks hooks;
  std::mutex mutex;  // guards everything below
  // std::less<> lets find take a string_view without building a std::string for each lookup.
  std::map<std::string, AccessEntry, std::less<>> access;
  std::map<std::string, RefreshEntry, std::less<>> refresh;
  // Keyed by the owner's uuid. Handlers reach it with operator[], which inserts an empty entry on
  // first use, so even the read calls change the map and need the mutex.
  std::map<std::string, UserData> data;

  // The pointer goes into config.users and stays valid as long as the State does, because that
  // vector is not changed after construction.
  const ServiceUser* user_by_uuid(std::string_view uuid) const {
    for (const auto& u : config.users) {
      if (u.uuid == uuid) return &u;
    }
    return nullptr;
  }

  static json public_user(const ServiceUser& u) {
    return json{{"uuid", u.uuid}, {"username", u.username}};
  }

  // The user a valid access token belongs to. Caller holds the mutex.
  const ServiceUser* owner_of_access(std::string_view token) {
    if (token.empty()) return nullptr;
    // Fixed tokens from the settings are tried first and have no expiry, and they are absent from
    // the access map.
    for (const auto& u : config.users) {
      if (!u.fixed_access_token.empty() && u.fixed_access_token == token) return &u;
    }
    auto it = access.find(token);
    if (it == access.end()) return nullptr;
    // The expiry moment itself is already too late: a token issued at 0 with a lifetime of 60
    // seconds works at 59 and is dropped at 60.
    if (hooks.now() >= it->second.expires) {
      access.erase(it);
      return nullptr;
    }
    return user_by_uuid(it->second.user);
  }

  // Called from issue, so tokens nobody presents again are cleared whenever a new pair is made,
  // rather than piling up. Caller holds the mutex.
  void prune(Clock::time_point now) {
    std::erase_if(access, [&](const auto& e) { return now >= e.second.expires; });
    std::erase_if(refresh, [&](const auto& e) { return now >= e.second.expires; });
  }

  // A fresh pair for the user. Caller holds the mutex.
  std::pair<std::string, std::string> issue(const ServiceUser& user) {
    auto now = hooks.now();
    prune(now);
    std::string access_token = hooks.new_token();
    std::string refresh_token = hooks.new_token();
    // Remembering the refresh token here is what lets logout revoke both halves from the access
    // token alone. A new_token hook must give distinct values, since a repeated one overwrites the
    // earlier entry.
    access[access_token] =
        AccessEntry{user.uuid, now + config.access_token_lifetime, refresh_token};
    refresh[refresh_token] = RefreshEntry{user.uuid, now + config.refresh_token_lifetime};
    return {access_token, refresh_token};
  }

  RestResponse login(const json& body) {
    auto email = string_member(body, "email");
    auto password = string_member(body, "password");
    if (!email || !password) return message(400, "email and password are required");
    std::lock_guard lock(mutex);
    for (const auto& u : config.users) {
      // A user without an e-mail or a password in the settings cannot sign in this way, even if
      // the request sends empty strings. The e-mail ignores case, the password does not.
      if (!u.email.empty() && !u.password.empty() && iequals(u.email, *email) &&
          u.password == *password) {
        auto [a, r] = issue(u);
        json answer = {{"access_token", a},
                       {"refresh_token", r},
                       {"token_type", "Bearer"},
                       {"expires_in", config.access_token_lifetime.count()}};
        // Leaving the member out altogether lets tests see how a client copes when it is not told
        // the lifetime.
        if (!config.tells_lifetime) answer.erase("expires_in");
        return json_response(200, answer);
      }
    }
    return message(401, "Invalid email or password");
  }

  RestResponse refresh_session(const json& body) {
    auto token = string_member(body, "refresh_token");
    if (!token || token->empty()) return message(400, "refresh_token is required");
    std::lock_guard lock(mutex);
    const ServiceUser* user = nullptr;
    for (const auto& u : config.users) {
      // A fixed refresh token is not in the map and is not used up, so it can buy new pairs again
      // and again.
      if (!u.fixed_refresh_token.empty() && u.fixed_refresh_token == *token) user = &u;
    }
    if (!user) {
      auto it = refresh.find(*token);
      if (it == refresh.end() || hooks.now() >= it->second.expires) {
        if (it != refresh.end()) refresh.erase(it);
        return message(401, "Invalid or expired refresh token");
      }
      // The user must be looked up before the erase below, which destroys the entry holding the
      // uuid. The pointer itself goes into config.users and survives it.
      user = user_by_uuid(it->second.user);
      // Rotation: a refresh token buys one new pair. The old access token keeps its own
      // expiry, so requests already in flight with it still succeed.
      refresh.erase(it);
    }
    if (!user) return message(401, "Invalid or expired refresh token");
    auto [a, r] = issue(*user);
    json data = {{"access_token", a},
                 {"refresh_token", r},
                 {"expires_in", config.access_token_lifetime.count()}};
    if (!config.tells_lifetime) data.erase("expires_in");
    // Unlike login, which puts the tokens at the top level, this answer wraps them in "data".
    return json_response(200, json{{"data", data}});
  }

  RestResponse logout(std::string_view token) {
    std::lock_guard lock(mutex);
    // This also drops the entry if it has expired, so the find below meets live tokens only. A
    // fixed token passes here but is not found there: the answer is 200 and the token keeps
    // working.
    if (!owner_of_access(token)) return message(401, "Invalid or expired access token");
    if (auto it = access.find(token); it != access.end()) {
      // Comes before the access erase because the refresh token's text is stored in that entry. If
      // it has already been rotated away, the erase does nothing.
      refresh.erase(it->second.refresh_token);
      access.erase(it);
    }
    return message(200, "Signed out");
  }

  RestResponse profile(const ServiceUser& u) {
    json subscription =
        u.subscription_status.empty() ? json(nullptr) : json{{"status", u.subscription_status}};
    return json_response(200, json{{"data",
                                    {{"uuid", u.uuid},
                                     {"username", u.username},
                                     {"email", u.email},
                                     {"picture_url", u.picture_url},
                                     {"subscription", subscription}}}});
  }

  RestResponse whitelist(const ServiceUser& me) {
    json list = json::array();
    for (const auto& uuid : data[me.uuid].whitelist) {
      if (const auto* u = user_by_uuid(uuid)) list.push_back(public_user(*u));
    }
    return json_response(200, json{{"data", list}});
  }

  // Adding the same user twice is harmless: the first call answers 201, a repeat answers 200 with
  // the same body and leaves the list unchanged. Caller holds the mutex.
  RestResponse whitelist_add(const ServiceUser& me, const json& body) {
    auto id = string_member(body, "user_id");
    if (!id || id->empty()) return message(400, "user_id is required");
    const auto* user = user_by_uuid(*id);
    if (!user) return message(404, "User not found");
    if (user->uuid == me.uuid) return message(400, "You cannot add yourself");
    auto& list = data[me.uuid].whitelist;
    bool added = std::find(list.begin(), list.end(), user->uuid) == list.end();
    if (added) list.push_back(user->uuid);
    return json_response(added ? 201 : 200, json{{"data", public_user(*user)}});
  }

  RestResponse whitelist_remove(const ServiceUser& me, std::string_view uuid) {
    auto& list = data[me.uuid].whitelist;
    auto it = std::find(list.begin(), list.end(), uuid);
    if (it == list.end()) return message(404, "User is not on the whitelist");
    list.erase(it);
    return message(200, "Removed");
  }

  RestResponse search(const json& body) {
    // The contains test must precede the indexing, since operator[] on a const json object with a
    // missing key is undefined behaviour.
    if (!body.is_object() || !body.contains("filters") || !body["filters"].is_array()) {
      return message(400, "filters must be a list");
    }
    std::vector<std::string> likes;
    for (const auto& f : body["filters"]) {
      auto field = string_member(f, "field");
      auto mode = string_member(f, "mode");
      auto value = string_member(f, "value");
      // A missing member is an empty optional, which compares unequal to the text, so incomplete
      // filters are refused here as well.
      if (field != "username" || mode != "like" || !value) {
        return message(400, "Only the filter {field: username, mode: like, value} is supported");
      }
      likes.push_back(lower(*value));
    }
    json list = json::array();
    for (const auto& u : config.users) {
      auto name = lower(u.username);
      // A user must match all filters, each as a substring: " Ann " becomes "ann" and finds
      // "Joanna". An empty filter list or a blank value matches everyone.
      bool match = std::all_of(likes.begin(), likes.end(), [&](const std::string& like) {
        return name.find(trim(like)) != std::string::npos;
      });
      if (match) list.push_back(public_user(u));
    }
    return json_response(200, json{{"data", list}});
  }

  static json target_json(const Target& t) {
    return json{{"uuid", t.uuid},
                {"name", t.name},
                {"stream_key", t.stream_key},
                {"custom_base_url", t.custom_base_url}};
  }

  RestResponse targets(const ServiceUser& me) {
    json list = json::array();
    for (const auto& t : data[me.uuid].targets) list.push_back(target_json(t));
    return json_response(200, json{{"data", list}});
  }

  RestResponse target_add(const ServiceUser& me, const json& body) {
    // A missing or non-string member becomes "", so it gets the same 400 as a blank one.
    auto platform = lower(trim(string_member(body, "streaming_platform").value_or("")));
    auto key = trim(string_member(body, "stream_key").value_or(""));
    auto custom = trim(string_member(body, "custom_base_url").value_or(""));
    if (platform.empty()) return message(400, "streaming_platform is required");
    if (key.empty()) return message(400, "stream_key is required");
    if (!custom.empty() && custom.rfind("rtmp://", 0) != 0 && custom.rfind("rtmps://", 0) != 0) {
      return message(400, "custom_base_url must start with rtmp:// or rtmps://");
    }
    auto& list = data[me.uuid].targets;
    std::size_t limit = me.subscription_status == "active" ? 3 : 1;
    // Tested before the duplicate check: a user without an active subscription who repeats their
    // single platform gets 403, while an active one with room left gets 409.
    if (list.size() >= limit) return message(403, "Streaming target limit reached for your plan");
    for (const auto& t : list) {
      if (t.name == platform) return message(409, "A streaming target for this platform exists");
    }
    list.push_back(Target{random_uuid(), platform, key, custom});
    return json_response(201, json{{"data", target_json(list.back())}});
  }

  RestResponse target_delete(const ServiceUser& me, std::string_view uuid) {
    auto& list = data[me.uuid].targets;
    auto it =
        std::find_if(list.begin(), list.end(), [&](const Target& t) { return t.uuid == uuid; });
    if (it == list.end()) return message(404, "Streaming target not found");
    list.erase(it);
    return message(200, "Deleted");
  }
};

RestApi::RestApi(ServiceConfig config, Hooks hooks) : state_(std::make_unique<State>()) {
  // The defaults fill in whichever hooks the caller left empty, so a test can replace the clock
  // and keep random tokens. The default token is 32 random bytes written as 64 hex digits.
  if (!hooks.now) hooks.now = [] { return Clock::now(); };
  if (!hooks.new_token) hooks.new_token = [] { return random_hex(32); };
  state_->config = std::move(config);
  state_->hooks = std::move(hooks);
}

RestApi::~RestApi() = default;

// Although const, this may erase an expired entry, because the constness stops at the state_
// pointer.
std::optional<TokenOwner> RestApi::validate_access_token(std::string_view token) const {
  std::lock_guard lock(state_->mutex);
  const auto* u = state_->owner_of_access(token);
  if (!u) return std::nullopt;
  return TokenOwner{u->uuid, u->username, u->email};
}

std::optional<TokenOwner> RestApi::validate_authorization(std::string_view value) const {
  constexpr std::string_view scheme = "Bearer ";
  // A bare "Bearer " with nothing after it is refused by the size test. The scheme ignores case,
  // the token after it must match exactly.
  if (value.size() <= scheme.size() || !iequals(value.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  return validate_access_token(value.substr(scheme.size()));
}

// Removes the access token and leaves its refresh token valid, so a client can recover through
// "/user/auth/refresh". Returns false for an unknown token and for a fixed one, which is not in
// the map.
bool RestApi::expire_access_token(std::string_view token) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->access.find(token);
  if (it == state_->access.end()) return false;
  state_->access.erase(it);
  return true;
}

RestResponse RestApi::handle(const RestRequest& request) {
  auto origin = request.header("Origin");
  bool cors = local_dev_origin(origin);
  // Wraps the answers below, errors included, since a browser hides a response without the allow
  // header from the page. "Vary" keeps caches from reusing an answer made for another origin.
  auto with_cors = [&](RestResponse r) {
    if (cors) {
      r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
      r.headers.emplace_back("Vary", "Origin");
    }
    return r;
  };

  auto path = path_of(request.target);
  const auto& method = request.method;
  if (!is_rest_path(path)) return with_cors(message(404, "Not found"));

  // Handled before any token check, because browsers send preflights without the Authorization
  // header.
  if (method == "OPTIONS") {
    // A browser's preflight. Only local development origins get the permission headers.
    if (!cors) return message(403, "Origin not allowed");
    RestResponse r;
    r.status = 204;
    r.headers = {{"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
                 {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                 {"Access-Control-Max-Age", "600"}};
    return with_cors(std::move(r));
  }

  // Stays null for other methods and for an empty POST; the handlers that read it turn null into
  // their own 400.
  json body;
  if (method == "POST" && !request.body.empty()) {
    body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) return with_cors(message(400, "The body is not valid JSON"));
  }

  auto& s = *state_;
  // These two run before the lock further down because they take the mutex themselves; the same
  // holds for logout.
  if (path == "/user/auth/login" && method == "POST") return with_cors(s.login(body));
  if (path == "/user/auth/refresh" && method == "POST") return with_cors(s.refresh_session(body));

  // The search is public; everything else needs a valid access token.
  if (path == "/user/public/search" && method == "POST") {
    std::lock_guard lock(s.mutex);
    return with_cors(s.search(body));
  }

  auto authorization = request.header("Authorization");
  std::string_view token;
  // 7 is the length of "Bearer ". Without a usable header the token stays empty, which
  // owner_of_access rejects, so the result is a 401.
  if (authorization.size() > 7 && iequals(authorization.substr(0, 7), "Bearer ")) {
    token = authorization.substr(7);
  }
  if (path == "/user/auth/logout" && method == "POST") return with_cors(s.logout(token));

  auto allowed = [&]() -> std::string_view {
    if (path == "/user/profile" || path == "/user/profile/streaming/targets") return "GET";
    if (path == kWhitelist) return "GET, POST";
    if (path == kTarget || path == "/user/public/search" || path.substr(0, 11) == "/user/auth/") {
      return "POST";
    }
    // What remains after is_rest_path and the tests above are the two paths that end in an id.
    return "DELETE";
  }();
  bool method_allowed = false;
  for (std::string_view rest = allowed; !rest.empty();) {
    auto comma = rest.find(", ");
    // Compares whole names from the list: "GET, POST" is tried as "GET", then as "POST". For the
    // last one comma is npos and substr takes the rest.
    method_allowed = method_allowed || rest.substr(0, comma) == method;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  // Comes before the token check, so a wrong method gets 405 even from a caller who is not signed
  // in.
  if (!method_allowed) {
    auto r = message(405, "Method not allowed");
    r.headers.emplace_back("Allow", std::string(allowed));
    return with_cors(std::move(r));
  }

  // Held until the response is built, so the token check and the change it permits happen as one
  // step.
  std::lock_guard lock(s.mutex);
  const ServiceUser* me = s.owner_of_access(token);
  if (!me) return with_cors(message(401, "Invalid or expired access token"));

  if (path == "/user/profile") return with_cors(s.profile(*me));
  if (path == kWhitelist) {
    // The method check above let only GET and POST through for this path, so anything but GET is
    // an add.
    return with_cors(method == "GET" ? s.whitelist(*me) : s.whitelist_add(*me, body));
  }
  if (auto id = id_after(path, kWhitelist)) return with_cors(s.whitelist_remove(*me, *id));
  if (path == "/user/profile/streaming/targets") return with_cors(s.targets(*me));
  if (path == kTarget) return with_cors(s.target_add(*me, body));
  if (auto id = id_after(path, kTarget)) return with_cors(s.target_delete(*me, *id));
  return with_cors(message(404, "Not found"));
}

}  // namespace sorvel::dev
