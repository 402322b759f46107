#pragma once
// Boost.URL 1.81 asserts, or reads uninitialised memory without assertions, on some texts that
// are not URIs ("sorvel:\xff", "a:["). Text from outside is checked with this before it is
// parsed.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace sorvel {

// Only the characters a URI may hold at all (RFC 3986); anything else is escaped in a real one.
inline bool uri_characters_only(std::string_view s) {
  static constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=%";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kMarks.find(c) != kMarks.npos;
  });
}

}  // namespace sorvel
