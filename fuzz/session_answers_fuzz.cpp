// The service's answers to sign-in and refresh: any status and body give either the tokens the
// body holds where they belong, or one of the texts the commands may fail with; nothing throws,
// no failure is silent, and a success never comes from a refusal.

#include "fuzz_check.hpp"
#include "session/answers.hpp"

#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace sorvel::session;
namespace http_error = sorvel::net::http_error;

namespace {

const json* member(const json& v, const char* key) {
  return v.is_object() && v.contains(key) ? &v.at(key) : nullptr;
}
const std::string* text(const json* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The refusal text: the service's non-empty message, else the fixed one.
std::string refusal(const json& body, std::string_view fallback) {
  const std::string* message = text(member(body, "message"));
  return message && !message->empty() ? *message : std::string(fallback);
}

void check_login(const sorvel::net::HttpClient::Response& response, const json& body) {
  LoginAnswer got = read_login_answer(response);
  if (body.is_discarded()) {
    FUZZ_CHECK(!got.has_token && !got.tokens.ok() && got.tokens.error() == http_error::kNotJson,
               "a body that is not JSON fails with the client's text and no log line");
    return;
  }
  const std::string* access = text(member(body, "access_token"));
  FUZZ_CHECK(got.has_token == (access != nullptr), "hasToken tells a string access_token");
  if (!response.success()) {
    FUZZ_CHECK(!got.tokens.ok() && got.tokens.error() == refusal(body, kLoginFailed),
               "a refusal fails with the service's message or the fixed text");
  } else if (!access) {
    FUZZ_CHECK(!got.tokens.ok() && got.tokens.error() == kNoAccessToken, "no access token");
  } else {
    FUZZ_CHECK(got.tokens.ok(), "a 2xx answer with an access token succeeds");
    const std::string* refresh = text(member(body, "refresh_token"));
    FUZZ_CHECK(got.tokens.value().access_token == *access, "the access token as sent");
    FUZZ_CHECK(got.tokens.value().refresh_token == (refresh ? *refresh : ""),
               "the refresh token as sent, else empty");
    (void)json(got.tokens.value().access_token).dump();  // the command's answer can be written
  }
  if (!got.tokens.ok()) FUZZ_CHECK(!got.tokens.error().empty(), "no failure without a text");
}

void check_refresh(const sorvel::net::HttpClient::Response& response, const json& body) {
  auto got = read_refresh_answer(response);
  if (body.is_discarded()) {
    FUZZ_CHECK(!got.ok() && got.error() == http_error::kNotJson, "not JSON");
    return;
  }
  if (!response.success()) {
    FUZZ_CHECK(!got.ok() && got.error() == refusal(body, kRefreshFailed), "refusal text");
    return;
  }
  const json* data = member(body, "data");
  const std::string* access = data ? text(member(*data, "access_token")) : nullptr;
  const std::string* refresh = data ? text(member(*data, "refresh_token")) : nullptr;
  if (!access) {
    FUZZ_CHECK(!got.ok() && got.error() == kNoRefreshedAccessToken, "no access token");
  } else if (!refresh) {
    FUZZ_CHECK(!got.ok() && got.error() == kNoRefreshedRefreshToken, "no refresh token");
  } else {
    FUZZ_CHECK(
        got.ok() && got.value().access_token == *access && got.value().refresh_token == *refresh,
        "both tokens as sent under data");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the status: mostly around 200..599, sometimes anything.
  unsigned raw = data[0] | (data[1] << 8);
  sorvel::net::HttpClient::Response response;
  response.status = raw % 1000;
  response.body = std::string(sorvel::fuzz::as_text(data + 2, size - 2));
  sorvel::fuzz::context = std::to_string(response.status) + " " + response.body;

  const json body = json::parse(response.body, nullptr, false);
  check_login(response, body);
  check_refresh(response, body);
  return 0;
}
