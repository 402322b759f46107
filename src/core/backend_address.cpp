#include "core/backend_address.hpp"

#include "core/ascii.hpp"
#include "core/uri_text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace sorvel {
namespace {

std::string_view scheme_of(std::string_view url) {
  auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

}  // namespace

bool has_loopback_host(std::string_view url) {
  if (!uri_characters_only(url)) return false;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  const boost::urls::url_view& u = *parsed;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      // Decoded, as the resolver gets it: "local%68ost" is localhost too.
      return lower(u.encoded_host().decode()) == "localhost";
    default:
      return false;
  }
}

std::optional<std::string> clear_text_address_error(std::string_view url) {
  const std::string scheme = lower(scheme_of(url));
  if (scheme != "http" && scheme != "ws") return std::nullopt;
  if (has_loopback_host(url)) return std::nullopt;
  return std::string(kClearTextRefused);
}

}  // namespace sorvel
