/*
 * Turns the page's untyped arguments into a checked request, or returns the first error found. The
 * URL is checked first, against the scope and then the clear-text rule, followed by method,
 * headers and body. Nothing is sent from here.
 */
#include "shell/page/page_http.hpp"

#include "core/backend_address.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace sorvel::shell {
namespace {

constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// Accepts characters 33 to 126 except the separators. Taking unsigned char keeps bytes above 127
// from turning negative in the comparison.
bool is_token(const std::string& s) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 32 && c < 127 && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
  });
}

// A line break inside a value could end the header and start another. An empty value passes.
bool is_header_value(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

// Null counts as absent, so a null method falls back to GET. Args that are not an object yield
// nothing for any key and end as "invalid url".
const nlohmann::json* member(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

Result<PageHttpRequest> read_page_http_request(const nlohmann::json& args,
                                               const std::vector<HttpOrigin>& scope) {
  PageHttpRequest out;
  const auto* url = member(args, "url");
  if (!url || !url->is_string()) return Error{"invalid url"};
  out.url = url->get<std::string>();
  if (!is_url_in_scope(out.url, scope)) return Error{"url not allowed: " + out.url};
  // Tokens travel in these requests: in clear only to this computer, as the agent's own.
  if (auto refused = clear_text_address_error(out.url)) return Error{std::move(*refused)};

  out.method = "GET";
  if (const auto* method = member(args, "method")) {
    if (!method->is_string() || !is_token(method->get<std::string>()))
      return Error{"invalid method"};
    out.method = method->get<std::string>();
    // Upper-cased before the lookup, so "patch" is accepted and stored as "PATCH".
    std::transform(out.method.begin(), out.method.end(), out.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::find(kMethods.begin(), kMethods.end(), out.method) == kMethods.end())
      return Error{out.method + " requests are not allowed"};
  }

  if (const auto* headers = member(args, "headers")) {
    if (!headers->is_object()) return Error{"invalid headers"};
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string() || !is_token(name) || !is_header_value(value.get<std::string>()))
        return Error{"invalid header: " + name};
      out.headers.emplace_back(name, value.get<std::string>());
    }
  }

  if (const auto* body = member(args, "body")) {
    if (!body->is_string()) return Error{"invalid body"};
    // Measured in bytes through a reference, so an oversized body is refused before it is copied;
    // exactly 1,048,576 bytes still passes.
    if (body->get_ref<const std::string&>().size() > kMaxPageRequestBody)
      return Error{"the request body is too large"};
    out.body = body->get<std::string>();
  }
  return out;
}

}  // namespace sorvel::shell
