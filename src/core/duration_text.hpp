#pragma once
// A duration as the log lines show it: whole seconds as "15 s", anything else in milliseconds.

#include <chrono>
#include <string>

namespace sorvel {

inline std::string describe_duration(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace sorvel
