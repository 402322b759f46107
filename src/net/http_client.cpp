#include "net/http_client.hpp"
#include "core/backend_address.hpp"
#include "net/tls_trust.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <memory>

namespace sorvel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;         // as resolved and verified: no brackets around an IPv6 address
  std::string port;         // decimal
  std::string host_header;  // as the Host header carries it
  std::string path;         // path and query
};

std::optional<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return std::nullopt;
  }
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  t.host = u.host_address();
  std::uint16_t port = t.tls ? 443 : 80;
  if (u.has_port()) {
    port = u.port_number();  // 0 when the text is not a port
    if (port == 0) return std::nullopt;
  }
  t.port = std::to_string(port);
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    t.path += '?';
    t.path += u.encoded_query();
  }
  return t;
}

// A header that could split the request (line breaks) or that HTTP cannot carry is refused
// before anything is sent.
bool sendable(const HttpClient::Header& h) {
  auto token_char = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  auto value_char = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); };
  // Beast keeps field offsets in 16 bits and throws for anything longer.
  constexpr std::size_t kMaxField = 65535 - 2;
  if (h.name.size() > kMaxField || h.value.size() > kMaxField) return false;
  return !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), token_char) &&
         std::all_of(h.value.begin(), h.value.end(), value_char);
}

std::string_view connect_error(const error_code& ec) {
  if (ec == asio::error::connection_refused) return http_error::kConnectionRefused;
  return http_error::kCannotConnect;
}

Error read_error(const error_code& ec) {
  if (ec == http::error::body_limit || ec == http::error::header_limit) {
    return {std::string(http_error::kAnswerTooLarge), ErrorKind::invalid};
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return {std::string(http_error::kBadResponse), ErrorKind::invalid};
  }
  return {std::string(http_error::kConnectionLost), ErrorKind::unreachable};
}

// Most failures are of the way to the service; the address, a header or the answer is invalid.
Result<HttpClient::Response> failure(std::string_view text,
                                     ErrorKind kind = ErrorKind::unreachable) {
  return Error{std::string(text), kind};
}

// One request, on a strand of its own so that the deadline can close what the request uses
// without racing it. The deadline answers the caller at once, whatever the request waits for:
// a resolver cancelled mid-lookup still waits for the system's lookup to return.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(const asio::any_io_executor& executor, Target target,
           http::request<http::string_body> request, HttpOptions options)
      : strand_(asio::make_strand(executor)),
        resolver_(strand_),
        socket_(strand_),
        deadline_(strand_),
        target_(std::move(target)),
        request_(std::move(request)),
        options_(options) {}

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // On the strand. Optional only because co_spawn wants a default value for its result.
  asio::awaitable<std::optional<Result<HttpClient::Response>>> run() {
    deadline_.expires_after(options_.timeout);
    asio::co_spawn(strand_, complete(), [self = shared_from_this()](std::exception_ptr error) {
      if (error && !self->aborted_) {
        self->error_ = error;
        self->deadline_.cancel();
      }
    });
    // The request cancels the wait when it ends (co_spawn may have run it this far inline).
    if (!result_ && !error_) co_await deadline_.async_wait(use_tuple);
    if (error_) std::rethrow_exception(error_);
    if (!result_) {
      abort();
      co_return failure(http_error::kTimedOut);
    }
    co_return std::move(result_);
  }

 private:
  asio::awaitable<void> complete() {
    auto result = co_await talk();
    if (aborted_) co_return;
    result_ = std::move(result);
    deadline_.cancel();
  }

  void abort() {
    aborted_ = true;
    resolver_.cancel();
    error_code ignored;
    socket_.close(ignored);  // ends a pending connect, TLS step, write or read
  }

  // Every wait below may come back after the deadline closed the socket: a late success must
  // not go on with a new connection.
  asio::awaitable<Result<HttpClient::Response>> talk() {
    auto [rec, endpoints] = co_await resolver_.async_resolve(target_.host, target_.port, use_tuple);
    if (aborted_) co_return failure(http_error::kTimedOut);
    if (rec) co_return failure(http_error::kHostNotFound);

    auto [cec, endpoint] = co_await asio::async_connect(socket_, endpoints, use_tuple);
    (void)endpoint;
    if (aborted_) co_return failure(http_error::kTimedOut);
    if (cec) co_return failure(connect_error(cec));

    if (!target_.tls) {
      auto result = co_await exchange(socket_);
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      co_return result;
    }

    ssl::context context(ssl::context::tls_client);
    error_code ec;
    configure_tls_trust(context, ec);
    context.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket&> stream(socket_, context);
    stream.set_verify_callback(ssl::host_name_verification(target_.host));
    // Server name indication is for names only; an address literal is not sent.
    error_code not_address;
    asio::ip::make_address(target_.host, not_address);
    if (not_address && !SSL_set_tlsext_host_name(stream.native_handle(), target_.host.c_str())) {
      co_return failure(http_error::kTlsFailed);
    }
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (aborted_) co_return failure(http_error::kTimedOut);
    if (hec) {
      bool certificate = SSL_get_verify_result(stream.native_handle()) != X509_V_OK ||
                         (hec.category() == asio::error::get_ssl_category() &&
                          ERR_GET_REASON(hec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED);
      co_return failure(certificate ? http_error::kCertificateRejected : http_error::kTlsFailed);
    }
    auto result = co_await exchange(stream);
    // No TLS goodbye: the answer is complete, and waiting for the peer's would only add a wait.
    // Closing the socket is enough.
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    co_return result;
  }

  // Writes the request and reads the answer on the connected stream (plain or TLS).
  template <class Stream>
  asio::awaitable<Result<HttpClient::Response>> exchange(Stream& stream) {
    auto [wec, written] = co_await http::async_write(stream, request_, use_tuple);
    (void)written;
    if (aborted_) co_return failure(http_error::kTimedOut);
    if (wec) co_return failure(http_error::kConnectionLost);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(options_.body_limit);
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)read;
    if (aborted_) co_return failure(http_error::kTimedOut);
    // A TLS peer that closes without a goodbye after an answer that ends at end of stream.
    if (rec == ssl::error::stream_truncated && parser.need_eof()) parser.put_eof(rec);
    if (rec) co_return read_error(rec);

    auto message = parser.release();
    HttpClient::Response response;
    response.status = message.result_int();
    response.body = std::move(message.body());
    for (const auto& field : message) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      auto same = std::find_if(response.headers.begin(), response.headers.end(),
                               [&](const HttpClient::Header& h) { return h.name == name; });
      if (same == response.headers.end())
        response.headers.push_back({std::move(name), std::string(field.value())});
      else
        same->value += ", " + std::string(field.value());
    }
    co_return response;
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  Target target_;
  http::request<http::string_body> request_;
  HttpOptions options_;
  bool aborted_ = false;  // the deadline passed; what follows is only winding down
  std::optional<Result<HttpClient::Response>> result_;
  std::exception_ptr error_;
};

}  // namespace

std::string HttpClient::Response::status_text() const {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast also names three codes that only some servers use; they have no standard phrase.
  if (reason == "<unknown-status>" || status == 444 || status == 499 || status == 599) {
    reason = "<unknown status code>";
  }
  if (status == 425) reason = "Too Early";  // registered after Beast's list was made
  return std::to_string(status) + " " + std::string(reason);
}

asio::awaitable<Result<HttpClient::Response>> HttpClient::post(
    std::string url, std::vector<Header> headers, std::optional<std::string> json_body) {
  return send("POST", std::move(url), std::move(headers), std::move(json_body), true);
}

asio::awaitable<Result<HttpClient::Response>> HttpClient::get(std::string url,
                                                              std::vector<Header> headers) {
  return send("GET", std::move(url), std::move(headers), std::nullopt, false);
}

asio::awaitable<Result<HttpClient::Response>> HttpClient::request(std::string method,
                                                                  std::string url,
                                                                  std::vector<Header> headers,
                                                                  std::optional<std::string> body) {
  return send(std::move(method), std::move(url), std::move(headers), std::move(body), false);
}

asio::awaitable<Result<HttpClient::Response>> HttpClient::send(std::string method, std::string url,
                                                               std::vector<Header> headers,
                                                               std::optional<std::string> body,
                                                               bool json_body) {
  auto target = parse_target(url);
  if (!target) co_return failure(http_error::kInvalidAddress, ErrorKind::invalid);
  // The password and the tokens travel in these requests: never in clear beyond this computer.
  if (auto refused = clear_text_address_error(url)) {
    co_return Error{std::move(*refused), ErrorKind::refused};
  }

  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target->path);
  request.version(11);
  request.set(http::field::host, target->host_header);
  request.set(http::field::accept, "*/*");
  for (const auto& h : headers) {
    if (!sendable(h)) co_return failure(http_error::kBadHeader, ErrorKind::invalid);
    request.set(h.name, h.value);
  }
  if (body) {
    if (json_body) request.set(http::field::content_type, "application/json");
    request.body() = std::move(*body);
  }
  // A body, or a method that has one: its length is sent (0 when empty).
  if (body || method != "GET") request.prepare_payload();

  auto exchange =
      std::make_shared<Exchange>(executor_, std::move(*target), std::move(request), options_);
  auto result = co_await asio::co_spawn(exchange->strand(), exchange->run(), asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace sorvel::net
