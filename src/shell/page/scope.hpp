#pragma once
// The page's outbound limits: which URLs its HTTP requests may reach, and which links the
// shell opens with the system's default handler.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::shell {

// One allowed origin: every path below scheme://host:port is in scope.
struct HttpOrigin {
  std::string scheme;  // "https" or "http"
  std::string host;    // lower-case
  unsigned port;       // explicit, or the scheme's default
  bool operator==(const HttpOrigin&) const = default;
};

// The origin of the REST calls to the service whose relay address is `backend_url`: "ws://" gives
// http, "wss://" https, with the address's host and port. None for anything else.
std::optional<HttpOrigin> service_origin(std::string_view backend_url);

// What the page may call while `backend_url` is the configured service: the production HTTPS
// origin, and the configured service's origin when it is another.
std::vector<HttpOrigin> http_scope_for(std::string_view backend_url);

// True when `url` is an absolute http(s) URL on one of `scope`'s origins. URLs with user
// information are refused: they are not needed and only serve to disguise the host.
bool is_url_in_scope(std::string_view url, const std::vector<HttpOrigin>& scope);

// The longest link the shell opens; a download or profile link is far shorter.
inline constexpr std::size_t kMaxOpenableLink = 8192;

// True when `url` may be opened with the system's default handler: it starts with mailto:, tel:,
// http:// or https:// followed by a word character, and more follows on the line (the shell's
// default pattern "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+"); and it is at most
// kMaxOpenableLink long. Runs in time linear in the prefix, whatever the input.
bool is_openable_link(std::string_view url);

}  // namespace sorvel::shell
