#include "net/http_client.hpp"
#include "net/tls_trust.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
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
  return !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), token_char) &&
         std::all_of(h.value.begin(), h.value.end(), value_char);
}

std::string_view connect_error(const error_code& ec) {
  if (ec == asio::error::connection_refused) return http_error::kConnectionRefused;
  return http_error::kCannotConnect;
}

std::string_view read_error(const error_code& ec) {
  if (ec == http::error::body_limit || ec == http::error::header_limit) {
    return http_error::kBadResponse;
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return http_error::kBadResponse;
  }
  return http_error::kConnectionLost;
}

// Writes the request and reads the answer on a connected stream (plain or TLS).
template <class Stream>
asio::awaitable<Result<HttpClient::Response>> exchange(Stream& stream,
                                                       http::request<http::string_body>& request) {
  auto [wec, written] = co_await http::async_write(stream, request, use_tuple);
  (void)written;
  if (wec) co_return Error{std::string(http_error::kConnectionLost)};

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)read;
  // A TLS peer that closes without a goodbye after an answer that ends at end of stream.
  if (rec == ssl::error::stream_truncated && parser.need_eof()) parser.put_eof(rec);
  if (rec) co_return Error{std::string(read_error(rec))};

  auto message = parser.release();
  HttpClient::Response response;
  response.status = message.result_int();
  response.body = std::move(message.body());
  co_return response;
}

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
  auto target = parse_target(url);
  if (!target) co_return Error{std::string(http_error::kInvalidAddress)};

  http::request<http::string_body> request{http::verb::post, target->path, 11};
  request.set(http::field::host, target->host_header);
  request.set(http::field::accept, "*/*");
  for (const auto& h : headers) {
    if (!sendable(h)) co_return Error{std::string(http_error::kBadHeader)};
    request.set(h.name, h.value);
  }
  if (json_body) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(*json_body);
  }
  request.prepare_payload();

  tcp::resolver resolver(executor_);
  auto [rec, endpoints] = co_await resolver.async_resolve(target->host, target->port, use_tuple);
  if (rec) co_return Error{std::string(http_error::kHostNotFound)};

  tcp::socket socket(executor_);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  (void)endpoint;
  if (cec) co_return Error{std::string(connect_error(cec))};

  if (!target->tls) {
    auto result = co_await exchange(socket, request);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return result;
  }

  ssl::context context(ssl::context::tls_client);
  error_code ec;
  configure_tls_trust(context, ec);
  context.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> stream(std::move(socket), context);
  stream.set_verify_callback(ssl::host_name_verification(target->host));
  // Server name indication is for names only; an address literal is not sent.
  error_code not_address;
  asio::ip::make_address(target->host, not_address);
  if (not_address && !SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str())) {
    co_return Error{std::string(http_error::kTlsFailed)};
  }
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) {
    bool certificate = SSL_get_verify_result(stream.native_handle()) != X509_V_OK ||
                       (hec.category() == asio::error::get_ssl_category() &&
                        ERR_GET_REASON(hec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED);
    co_return Error{
        std::string(certificate ? http_error::kCertificateRejected : http_error::kTlsFailed)};
  }
  auto result = co_await exchange(stream, request);
  // No TLS goodbye: the answer is complete, and waiting for the peer's would add a time limit
  // of its own. Closing the socket is enough.
  error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  co_return result;
}

}  // namespace sorvel::net
