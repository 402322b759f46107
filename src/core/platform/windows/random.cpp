/*
 * Fills a caller's buffer with random bytes from the system, or throws; an empty buffer returns at
 * once.
 */
#include "core/platform.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace sorvel::platform {

void random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // BCryptGenRandom counts in 32 bits, so a larger buffer takes several rounds instead of a
    // truncated cast.
    const ULONG chunk = static_cast<ULONG>(
        std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    if (BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
      throw std::runtime_error("no random bytes: BCryptGenRandom failed");
    }
    done += chunk;
  }
}

}  // namespace sorvel::platform
