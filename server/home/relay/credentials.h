// TURN credentials without per-user state: the messenger issues a user name
// "<expiry>:<16 hex>" and a password that is an HMAC of it with the shared
// secret, and the relay recomputes the password. Nonces are stateless too: a
// time stamp with a MAC, so that strangers cost the relay no memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace vinu::home::relay {

inline constexpr std::string_view kRealm = "vinu-home";
// Secrets shorter than this are refused at start and by every authentication.
inline constexpr std::size_t kMinSecretBytes = 32;
// A credential may be at most this far ahead of the relay's clock.
inline constexpr std::int64_t kMaxCredentialAheadSeconds = 25200;

// Standard base64 of HMAC-SHA1 keyed with the secret over the user name.
std::string Password(std::string_view secret, std::string_view userName);

using LongTermKey = std::array<std::uint8_t, 16>;

// The credential check for one request at Unix time now: the user name must be
// "<E>:<16 lower-case hex>" with now < E <= now + 7 hours and the secret long
// enough. Returns the long-term key MD5(user ":" realm ":" password) with
// which the request's MESSAGE-INTEGRITY is then checked; nullopt refuses.
std::optional<LongTermKey> CredentialKey(std::string_view secret, std::string_view userName, std::int64_t now);

// Nonces: "<16 hex issue time><32 hex MAC>", the MAC binding the time and the
// client's IPv4 address with a key the relay draws at start. A nonce is good
// for kNonceLifetimeSeconds after its issue; after that the client gets 438
// and a fresh one.
inline constexpr std::int64_t kNonceLifetimeSeconds = 600;

class NonceMinter {
 public:
  NonceMinter();  // random key
  explicit NonceMinter(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  std::string Make(std::uint32_t clientIp, std::int64_t now) const;
  enum class Check { Good, Stale, Invalid };
  Check Verify(std::string_view nonce, std::uint32_t clientIp, std::int64_t now) const;

 private:
  std::string Mac(std::int64_t issued, std::uint32_t clientIp) const;
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace vinu::home::relay
