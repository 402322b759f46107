#pragma once
// Property checks for the fuzz targets: a failed property aborts, so libFuzzer keeps the input
// as a crash artifact just as it does for a sanitizer report.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace sorvel::fuzz {
// What the target is looking at, printed with a failed property (set it before checking).
inline std::string context;
}  // namespace sorvel::fuzz

#define FUZZ_CHECK(cond, what)                                                              \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "property failed: %s (%s) at %s:%d\ncontext: %s\n", what, #cond, \
                   __FILE__, __LINE__, ::sorvel::fuzz::context.c_str());                    \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

namespace sorvel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The deepest level the parser itself sees (outermost = 1), or 0 when the text is not JSON.
inline std::size_t parsed_depth(std::string_view text, nlohmann::json& out) {
  std::size_t depth = 0;
  out = nlohmann::json::parse(
      text,
      [&](int level, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event == nlohmann::json::parse_event_t::object_start ||
            event == nlohmann::json::parse_event_t::array_start)
          depth = std::max(depth, static_cast<std::size_t>(level) + 1);
        return true;
      },
      false);
  return out.is_discarded() ? 0 : std::max<std::size_t>(depth, 1);
}

}  // namespace sorvel::fuzz
