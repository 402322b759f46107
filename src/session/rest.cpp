/*
 * Builds HTTP request addresses from the WebSocket backend setting by plain text substitution,
 * without parsing the URL.
 */
#include "session/rest.hpp"

namespace sorvel::session {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Resumes after the inserted text, so a `to` that contains `from` cannot loop forever.
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

std::string rest_base(std::string_view backend_url) {
  // "wss://" first: replacing "ws://" first would turn it into "whttp://".
  return replace_all(replace_all(std::string(backend_url), "wss://", "https://"), "ws://",
                     "http://");
}

std::string rest_url(std::string_view backend_url, std::string_view path) {
  std::string base = rest_base(backend_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += path;
  return base;
}

}  // namespace sorvel::session
