// Small rules the messenger applies in several places.
#pragma once

#include <cstdint>

namespace vinu::messenger {

// Whether a signed timestamp lies within window seconds of now, either way
// (equal passes). 128-bit arithmetic: a hostile timestamp must not wrap.
inline bool withinWindow(std::int64_t now, std::int64_t timestamp, std::int64_t window) {
  const __int128 diff = static_cast<__int128>(now) - timestamp;
  return (diff < 0 ? -diff : diff) <= window;
}

}  // namespace vinu::messenger
