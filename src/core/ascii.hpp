#pragma once
// Case folding for protocol text (schemes, host names, header values): ASCII only, whatever the
// locale the desktop set.

#include <string>
#include <string_view>

namespace sorvel {

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace sorvel
