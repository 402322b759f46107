#pragma once
// A bound on the nesting of JSON text from peers. nlohmann's writer, copy and comparison recurse
// once per level, so a frame of a few hundred kilobytes of "[[[[…" would overflow the stack
// wherever the agent copies or writes it; readers of outside input reject such text first.

#include <cstddef>
#include <string_view>

namespace sorvel {

// Far deeper than any OBS or service message, far from what the stack can take.
inline constexpr std::size_t kMaxJsonDepth = 512;

// True when no array or object in `text` lies more than `max_depth` levels deep and the text
// holds at most `max_values` values (counted from its brackets, commas and colons, an upper
// bound). Brackets and commas in strings do not count; for text that is not JSON the answer is
// meaningless (the parser rejects it anyway).
constexpr bool json_shape_within(std::string_view text, std::size_t max_depth,
                                 std::size_t max_values) {
  std::size_t depth = 0;
  std::size_t values = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // To the closing quote in one search (a screenshot is a megabyte of one string): a quote
      // is escaped when an odd number of backslashes precede it.
      for (;;) {
        i = text.find('"', i + 1);
        if (i == std::string_view::npos) return true;
        std::size_t backslashes = 0;
        while (text[i - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth || ++values > max_values) return false;
    } else if (c == ',' || c == ':') {
      if (++values > max_values) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

constexpr bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  return json_shape_within(text, max_depth, static_cast<std::size_t>(-1));
}

}  // namespace sorvel
