#pragma once
// The page's HTTP request (the shell operation `http`), read once for every transport: the
// window's libsoup client and the browser page's own client take the same methods, headers and
// bodies, refuse the same URLs and say so in the same words.

#include "core/result.hpp"
#include "shell/page/scope.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvel::shell {

// The largest body the page may send; its requests carry a name or a stream target.
inline constexpr std::size_t kMaxPageRequestBody = 1024 * 1024;

struct PageHttpRequest {
  std::string method;  // one of GET, POST, PUT, PATCH, DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // as the page named them
  std::optional<std::string> body;
};

// args: {"method": string (any case; GET when absent or null), "url": string,
// "headers": {name: string} or null, "body": string or null}. Refused before anything is sent:
// a URL outside `scope` ("url not allowed: <url>"), plain http:// to a host that is not this
// computer (the agent's own clear-text rule), another method ("<METHOD> requests are not
// allowed"), a header name that is not a token or a value with a line break or NUL, a body that
// is not text or larger than kMaxPageRequestBody.
Result<PageHttpRequest> read_page_http_request(const nlohmann::json& args,
                                               const std::vector<HttpOrigin>& scope);

}  // namespace sorvel::shell
