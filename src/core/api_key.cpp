/*
 * Reads a small key file, trims the whitespace around its content and accepts the rest only if it
 * has the exact key shape. Every failure yields an empty string, so callers need no error path,
 * and the log line names the source but not the content.
 */
#include "core/api_key.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace sorvel {

namespace {

constexpr std::size_t kKeyLength = 43;
constexpr std::size_t kMaxFileSize = 4096;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool is_valid_api_key(std::string_view key) {
  return key.size() == kKeyLength && std::all_of(key.begin(), key.end(), is_base64url);
}

std::string read_api_key(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a definite "not there" is silent. If the existence check itself fails, the code goes on
  // to the open, which reports the problem.
  if (!std::filesystem::exists(path, ec) && !ec) return {};  // no key configured
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) {
    text.resize(kMaxFileSize + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  // A short read sets eof as well as fail, which is the normal case for a small file; fail without
  // eof means the open or the read went wrong.
  if (!in && !in.eof()) {
    log::error("[Store] API key ignored: cannot read " + path.string());
    return {};
  }
  return api_key_from_text(text, path.string());
}

std::string api_key_from_text(std::string_view text, std::string_view source) {
  std::string_view key = text;
  while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
  while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
  if (!is_valid_api_key(key)) {
    log::error("[Store] API key ignored: " + std::string(source) +
               " does not hold 43 characters of URL-safe Base64");
    return {};
  }
  return std::string(key);
}

}  // namespace sorvel
