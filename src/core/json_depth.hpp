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
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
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
