#pragma once
// The local service's REST endpoints as a pure request -> response module over an in-memory
// store: sign-in, refresh and sign-out, the profile, the whitelist, the user search and the
// streaming targets. No sockets here: the service's HTTP server hands each request in and
// writes the answer out, and tests call `handle` directly.
//
// Accounts, passwords and token lifetimes come from the service's settings file, never from
// code. Tokens are random, expire after their lifetime and rotate on refresh; an account may
// also name fixed tokens that never expire, so an agent survives restarts of the service in
// soak runs.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::dev {

struct RestRequest {
  std::string method;  // "GET", "POST", "DELETE", "OPTIONS", ...
  std::string target;  // path, optionally with a query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (names compare without regard to case), or "".
  std::string_view header(std::string_view name) const;
};

struct RestResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string_view header(std::string_view name) const;
};

struct ServiceUser {
  std::string uuid;
  std::string username;
  // Only users with an e-mail address and a password can sign in.
  std::string email;
  std::string password;
  std::string picture_url;
  std::string subscription_status;  // e.g. "active"; empty for none
  // Tokens that are always valid for this user and never expire (for soak runs).
  std::string fixed_access_token;
  std::string fixed_refresh_token;
};

struct ServiceConfig {
  std::chrono::seconds access_token_lifetime{std::chrono::minutes(15)};
  std::chrono::seconds refresh_token_lifetime{std::chrono::hours(24 * 30)};
  // Whether sign-in and refresh answers carry "expires_in" (a service may leave it out).
  bool tells_lifetime = true;
  std::vector<ServiceUser> users;
};

struct ConfigResult {
  std::optional<ServiceConfig> config;
  std::string error;  // why there is no config
};

// Reads the settings file's JSON form (see tools/dev_service/demo-service.json).
ConfigResult parse_service_config(const nlohmann::json& settings);
ConfigResult load_service_config(const std::string& path);

// Who a valid access token belongs to.
struct TokenOwner {
  std::string uuid;
  std::string username;
  std::string email;
};

// True for the paths RestApi answers (the relay endpoint below /user/ is not one of them).
bool is_rest_path(std::string_view target);

class RestApi {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    std::function<Clock::time_point()> now;  // default: Clock::now
    std::function<std::string()> new_token;  // default: 32 random bytes, hex
  };

  explicit RestApi(ServiceConfig config, Hooks hooks = {});
  ~RestApi();
  RestApi(const RestApi&) = delete;
  RestApi& operator=(const RestApi&) = delete;

  // Answers one request. Safe to call from several threads at once.
  RestResponse handle(const RestRequest& request);

  // For the relay endpoint: the owner of an access token that is known and not expired.
  std::optional<TokenOwner> validate_access_token(std::string_view token) const;
  // The same from an "Authorization" header value ("Bearer <token>").
  std::optional<TokenOwner> validate_authorization(std::string_view header_value) const;

  // Lets an issued access token run out now, as its lifetime would (its refresh token stays
  // valid): how tests and demos make the relay refuse a session. False for an unknown token.
  bool expire_access_token(std::string_view token);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sorvel::dev
