// Small rules the messenger applies in several places.
#pragma once

#include <cstdint>
#include <string_view>

namespace vinu::messenger {

// The session token of an "Authorization" value. The prefix is matched
// exactly: a client that writes "bearer" sends its whole value as the token,
// which then matches no session.
inline std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.starts_with(kBearer)) authorization.remove_prefix(kBearer.size());
  return authorization;
}

// Whether a signed timestamp lies within window seconds of now, either way
// (equal passes). 128-bit arithmetic: a hostile timestamp must not wrap.
inline bool withinWindow(std::int64_t now, std::int64_t timestamp, std::int64_t window) {
  const __int128 diff = static_cast<__int128>(now) - timestamp;
  return (diff < 0 ? -diff : diff) <= window;
}

}  // namespace vinu::messenger
