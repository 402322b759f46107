/*
 * Sends a caller's JSON request over HTTP with libsoup and hands the response back as JSON. send()
 * checks the URL against the scope, builds a SoupMessage from the method, body and headers, and
 * starts it asynchronously. on_sent() later turns the outcome into an Answer, with a
 * heap-allocated Pending carrying the message and callback between the two. Refused input is
 * answered through the same callback before send() returns, so callers must expect it to run
 * inside their call.
 */
#include "shell/http_facility.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace sorvel::shell {

struct HttpFacility::Impl {
  // Called once per send(), so a scope that changes applies from the next request on.
  HttpFacility::ScopeFn scope;
  SoupSession* session = nullptr;
};

namespace {

// Accepts visible ASCII without separators: "X-Id" passes, while "X Id", "X:Id" and the empty
// string fail.
bool is_token(const std::string& s) {
  static const std::string kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 32 && c < 127 && kSeparators.find(static_cast<char>(c)) == std::string::npos;
  });
}

// A line break would end the header line and let the value start another one; a zero byte would
// cut it short at c_str(). An empty value passes.
bool is_header_value(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

// Owns one reference to the message until on_sent() releases both.
struct Pending {
  SoupMessage* message;
  AnswerCallback done;
};

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  // Null means the exchange itself failed. An HTTP status such as 404 still yields a body,
  // possibly empty, and is answered as a success.
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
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
          std::string key(name);
          std::transform(key.begin(), key.end(), key.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
          // Names are lowercased first, so repeats in whatever case share a slot: "a" followed by
          // "b" becomes "a, b".
          auto& slot = map[key];
          slot = slot.empty() ? std::string(value) : slot + ", " + value;
        },
        &headers);
    const char* reason = soup_message_get_reason_phrase(pending->message);
    nlohmann::json response = {
        {"status", static_cast<int>(soup_message_get_status(pending->message))},
        {"statusText", reason ? reason : ""},
        {"headers", headers},
        {"body", std::string(bytes ? bytes : "", size)},
    };
    // `bytes` points into this buffer, so it may be released only after the response has copied
    // it.
    g_bytes_unref(body);
    pending->done(Answer::success(std::move(response)));
  }
  g_object_unref(pending->message);
  delete pending;
}

}  // namespace

// Wraps the fixed list in a function that returns the same scope each time.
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
  auto url = args.find("url");
  if (url == args.end() || !url->is_string()) return done(Answer::failure("invalid url"));
  const auto url_text = url->get<std::string>();
  if (!is_url_in_scope(url_text, impl_->scope()))
    return done(Answer::failure("url not allowed: " + url_text));

  std::string method = "GET";
  // An explicit null counts as absent and keeps GET; "post" is sent as "POST".
  if (auto m = args.find("method"); m != args.end() && !m->is_null()) {
    if (!m->is_string() || !is_token(m->get<std::string>()))
      return done(Answer::failure("invalid method"));
    method = m->get<std::string>();
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }

  // Null when libsoup cannot parse the URL. From here on, each early return has to release the
  // message.
  SoupMessage* message = soup_message_new(method.c_str(), url_text.c_str());
  if (!message) return done(Answer::failure("invalid url"));
  // A redirect goes back to the caller as its 3xx answer; following it could reach a URL that was
  // not checked against the scope.
  soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);

  if (auto b = args.find("body"); b != args.end() && !b->is_null()) {
    if (!b->is_string()) {
      g_object_unref(message);
      return done(Answer::failure("invalid body"));
    }
    const auto& text = b->get_ref<const std::string&>();
    // Copies by length, so zero bytes in the body survive; the message holds its own reference
    // afterwards.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    soup_message_set_request_body_from_bytes(message, nullptr, bytes);
    g_bytes_unref(bytes);
  }

  // Headers after the body, so the page's own Content-Type is the one sent.
  auto* request_headers = soup_message_get_request_headers(message);
  if (auto h = args.find("headers"); h != args.end() && !h->is_null()) {
    if (!h->is_object()) {
      g_object_unref(message);
      return done(Answer::failure("invalid headers"));
    }
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string() || !is_token(name) || !is_header_value(value.get<std::string>())) {
        g_object_unref(message);
        return done(Answer::failure("invalid header: " + name));
      }
      soup_message_headers_replace(request_headers, name.c_str(), value.get<std::string>().c_str());
    }
  }
  // on_sent() takes over the message and the callback, so neither is used here after the call.
  auto* pending = new Pending{message, std::move(done)};
  soup_session_send_and_read_async(impl_->session, message, G_PRIORITY_DEFAULT, nullptr, on_sent,
                                   pending);
}

}  // namespace sorvel::shell
