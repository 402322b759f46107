#include "session/profile.hpp"

#include "session/rest.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

namespace sorvel::session {

namespace asio = boost::asio;

Result<LinkAccount> read_profile_answer(const net::HttpClient::Response& response) {
  if (!response.success()) return Error{"The service answered " + response.status_text()};
  auto body = net::read_json(response);
  if (!body) return Error{body.error()};
  auto account = read_link_account(body.value());
  if (!account) return Error{std::string(kProfileUnreadable)};
  return std::move(*account);
}

asio::awaitable<Result<LinkAccount>> fetch_link_account(std::string backend_url, std::string token,
                                                        net::HttpOptions http) {
  std::vector<net::HttpClient::Header> headers;
  headers.push_back({"Authorization", "Bearer " + token});
  std::string address = rest_url(backend_url, kProfilePath);
  net::HttpClient client(co_await asio::this_coro::executor, http);
  auto response = co_await client.get(std::move(address), std::move(headers));
  if (!response) co_return Error{response.error()};
  co_return read_profile_answer(response.value());
}

}  // namespace sorvel::session
