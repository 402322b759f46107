#pragma once
// A small HTTP client for the session commands' JSON POST requests and the sign-in link's
// profile check (a GET), plain or over TLS.
//
// Plain http:// is refused before anything is sent unless the host is this computer (see
// core/backend_address.hpp): these requests carry passwords and tokens.
//
// TLS verifies the certificate chain against the system's trust store (OpenSSL's default paths,
// so SSL_CERT_FILE can point tests at their own CA) and the server's host name. The client sets
// no time limit of its own. Failures are reported as short plain texts meant for the user and
// the logs: they never carry a header value, so a token cannot leak through them.
//
// Beast and OpenSSL stay inside http_client.cpp; this header is cheap to include.

#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::net {

// Error texts of the client, shown to the user as they are.
namespace http_error {
inline constexpr std::string_view kInvalidAddress =
    "The service address is not a valid http or https address";
inline constexpr std::string_view kHostNotFound = "Could not find the service's host";
inline constexpr std::string_view kConnectionRefused = "The service refused the connection";
inline constexpr std::string_view kCannotConnect = "Could not connect to the service";
inline constexpr std::string_view kCertificateRejected =
    "The service's certificate could not be verified";
inline constexpr std::string_view kTlsFailed =
    "Could not set up a secure connection to the service";
inline constexpr std::string_view kConnectionLost = "The connection to the service was lost";
inline constexpr std::string_view kBadResponse =
    "The service sent an answer that is not valid HTTP";
inline constexpr std::string_view kNotJson = "The service's answer is not JSON";
inline constexpr std::string_view kBadHeader =
    "A request header holds characters that cannot be sent";
inline constexpr std::string_view kTimedOut = "The service did not answer in time";
inline constexpr std::string_view kAnswerTooLarge = "The service's answer is too large";
}  // namespace http_error

struct HttpOptions {
  // For the whole request: resolving, connecting, TLS, writing and reading the answer.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
  // The answer's body; its header has Beast's own bound (8 KiB).
  std::size_t body_limit = 1024 * 1024;
};

class HttpClient {
 public:
  struct Header {
    std::string name;
    std::string value;
  };

  struct Response {
    unsigned status = 0;
    std::string body;
    // Lower-case names in the order received, repeated ones joined with ", ".
    std::vector<Header> headers = {};

    bool success() const { return status >= 200 && status <= 299; }
    // The code and its standard reason phrase, e.g. "401 Unauthorized"; a code without one
    // gets the placeholder "<unknown status code>".
    std::string status_text() const;
  };

  explicit HttpClient(boost::asio::any_io_executor executor, HttpOptions options = {})
      : executor_(std::move(executor)), options_(options) {}

  // POSTs to url. With a body, it is sent with Content-Type "application/json"; without one,
  // the request has an empty body. Any status is a response; only a request that got no
  // complete answer in time is an error.
  boost::asio::awaitable<Result<Response>> post(std::string url, std::vector<Header> headers,
                                                std::optional<std::string> json_body);

  // GETs url, with the same bounds and errors as post.
  boost::asio::awaitable<Result<Response>> get(std::string url, std::vector<Header> headers);

  // Any method (a token: "PUT", "DELETE", …) with the caller's headers, its Content-Type among
  // them, and its body as given; the same bounds and errors as post.
  boost::asio::awaitable<Result<Response>> request(std::string method, std::string url,
                                                   std::vector<Header> headers,
                                                   std::optional<std::string> body);

 private:
  boost::asio::awaitable<Result<Response>> send(std::string method, std::string url,
                                                std::vector<Header> headers,
                                                std::optional<std::string> body, bool json_body);

  boost::asio::any_io_executor executor_;
  HttpOptions options_;
};

// The body read as JSON, or kNotJson. Inline, so the pure readers of answers need no Beast.
inline Result<nlohmann::json> read_json(const HttpClient::Response& response) {
  auto value = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error{std::string(http_error::kNotJson), ErrorKind::invalid};
  return value;
}

}  // namespace sorvel::net
