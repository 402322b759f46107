/*
 * Carries out the page's HTTP requests with libsoup on the main loop. A request is checked against
 * the current scope before a message is built, then sent asynchronously. A small heap record
 * carries the message and the callback to the completion handler, which answers and frees both.
 */
#include "shell/gtk/http_facility.hpp"

#include "shell/page/page_http.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace sorvel::shell {

struct HttpFacility::Impl {
  HttpFacility::ScopeFn scope;
  SoupSession* session = nullptr;
};

namespace {

// Holds the reference from soup_message_new() and the callback until on_sent() releases them;
// on_sent() needs nothing else from the facility.
struct Pending {
  SoupMessage* message;
  AnswerCallback done;
};

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  // No body means the exchange itself failed. An HTTP error such as 404 still yields bytes, if
  // only empty ones, and takes the other branch.
  if (!body) {
    auto text = std::string(error ? error->message : "request failed");
    g_clear_error(&error);
    pending->done(Answer::failure(text));
  } else {
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
    std::map<std::string, std::string> headers;
    soup_message_headers_foreach(
        soup_message_get_response_headers(pending->message),
        [](const char* name, const char* value, gpointer user) {
          auto& map = *static_cast<std::map<std::string, std::string>*>(user);
          // Lower-case keys make names that differ only in case share one slot. "Vary: a" followed
          // by "vary: b" gives "vary" the value "a, b".
          std::string key(name);
          std::transform(key.begin(), key.end(), key.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
          auto& slot = map[key];
          slot = slot.empty() ? std::string(value) : slot + ", " + value;
        },
        &headers);
    const char* reason = soup_message_get_reason_phrase(pending->message);
    // Everything is copied into the JSON, so the bytes and the message can be released afterwards.
    // The fallbacks cover a null reason phrase and the null data pointer of an empty body.
    nlohmann::json response = {
        {"status", static_cast<int>(soup_message_get_status(pending->message))},
        {"statusText", reason ? reason : ""},
        {"headers", headers},
        {"body", std::string(bytes ? bytes : "", size)},
    };
    g_bytes_unref(body);
    pending->done(Answer::success(std::move(response)));
  }
  g_object_unref(pending->message);
  delete pending;
}

}  // namespace

// A fixed scope is wrapped in a function that returns a copy each time, so both constructors share
// one path.
HttpFacility::HttpFacility(std::vector<HttpOrigin> scope, GTlsDatabase* tls_database)
    : HttpFacility(ScopeFn([scope = std::move(scope)] { return scope; }), tls_database) {}

HttpFacility::HttpFacility(ScopeFn scope, GTlsDatabase* tls_database)
    : impl_(std::make_unique<Impl>()) {
  impl_->scope = std::move(scope);
  impl_->session = soup_session_new();
  if (tls_database) soup_session_set_tls_database(impl_->session, tls_database);
}

HttpFacility::~HttpFacility() {
  g_object_unref(impl_->session);
}

void HttpFacility::send(const nlohmann::json& args, AnswerCallback done) {
  auto request = read_page_http_request(args, impl_->scope());
  if (!request) return done(Answer::failure(request.error()));
  const auto& page = request.value();
  SoupMessage* message = soup_message_new(page.method.c_str(), page.url.c_str());
  // libsoup returns null for a URL it cannot parse; nothing has been allocated yet, so answering
  // is enough.
  if (!message) return done(Answer::failure("invalid url"));
  soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
  if (page.body) {
    GBytes* bytes = g_bytes_new(page.body->data(), page.body->size());
    soup_message_set_request_body_from_bytes(message, nullptr, bytes);
    // The message keeps its own reference to the bytes.
    g_bytes_unref(bytes);
  }
  // Headers after the body, so the page's own Content-Type is the one sent.
  auto* request_headers = soup_message_get_request_headers(message);
  for (const auto& [name, value] : page.headers)
    soup_message_headers_replace(request_headers, name.c_str(), value.c_str());
  auto* pending = new Pending{message, std::move(done)};
  soup_session_send_and_read_async(impl_->session, message, G_PRIORITY_DEFAULT, nullptr, on_sent,
                                   pending);
}

}  // namespace sorvel::shell
