/*
 * Asks the service whose token a link carries with one GET, then reads the answer twice: the body
 * for the account, the status for whether the token itself was turned down.
 */
#include "session/profile.hpp"

#include "session/rest.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

namespace sorvel::session {

namespace asio = boost::asio;

Result<LinkAccount> read_profile_answer(const net::HttpClient::Response& response) {
  if (!response.success()) {
    // Every status outside 2xx gets this kind, so a 503 and a 401 look alike here; only
    // LinkLookup::refused tells them apart.
    return Error{"The service answered " + response.status_text(), ErrorKind::refused};
  }
  auto body = net::read_json(response);
  if (!body) return std::move(body).failure();
  auto account = read_link_account(body.value());
  if (!account) return Error{std::string(kProfileUnreadable), ErrorKind::invalid};
  return std::move(*account);
}

bool profile_refuses_token(unsigned status) {
  return status == 401 || status == 403;
}

asio::awaitable<LinkLookup> look_up_link_account(std::string backend_url, std::string token,
                                                 net::HttpOptions http) {
  std::vector<net::HttpClient::Header> headers;
  headers.push_back({"Authorization", "Bearer " + token});
  std::string address = rest_url(backend_url, kProfilePath);
  // Held in the coroutine's frame, so it outlives the request awaited below.
  net::HttpClient client(co_await asio::this_coro::executor, http);
  auto response = co_await client.get(std::move(address), std::move(headers));
  // With no answer, nothing was said about the token, so refused stays false.
  if (!response) co_return LinkLookup{std::move(response).failure(), false};
  // A 403 gives an error with refused true; a 500, or a 200 naming no account, gives an error with
  // refused false.
  co_return LinkLookup{read_profile_answer(response.value()),
                       profile_refuses_token(response.value().status)};
}

asio::awaitable<Result<LinkAccount>> fetch_link_account(std::string backend_url, std::string token,
                                                        net::HttpOptions http) {
  LinkLookup lookup = co_await look_up_link_account(std::move(backend_url), std::move(token), http);
  co_return std::move(lookup.account);
}

}  // namespace sorvel::session
