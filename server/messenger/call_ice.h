// "GET /api/v1/calls/ice": the ICE configuration a device hands its WebRTC
// stack before a call. The TURN credential is a time-limited shared-secret
// one: the user name carries its own expiry and the password is an HMAC of the
// user name under CALLS_TURN_SECRET, so the relay that shares the secret
// checks it without keeping any per-user state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/http/message.h"
#include "messenger/hub.h"
#include "messenger/settings.h"

namespace vinu::messenger {

// A credential lives until the whole hour after the one it was issued in plus
// this, so every credential issued within one clock hour is the same one, and
// it is valid for more than five and at most six hours.
constexpr std::int64_t kTurnCredentialLifetimeSec = 21'600;
// The proof's clock may be this far from ours, both bounds included.
constexpr std::int64_t kTurnProofWindowSec = 90;
// A TURN secret shorter than this is refused rather than used.
constexpr std::size_t kTurnSecretMinBytes = 32;

struct turnCredential {
  std::int64_t expiresAt = 0;
  std::string username;  // expiresAt in base 10, ":", 16 hex of SHA-256 of the key text
  std::string password;  // standard base64 of HMAC-SHA1(secret, username)
};

// The entries of CALLS_TURN_URLS that name a TURN server ("turn:" or
// "turns:"), trimmed, in their order; STUN and other entries are dropped.
std::vector<std::string> turnUrlList(std::string_view list);

// Expiry of a credential issued at Unix time now.
std::int64_t turnExpiry(std::int64_t now);

turnCredential turnCredentialFor(std::string_view keyText, std::string_view secret, std::int64_t now);

// Answers one request: 200 with the configuration, 401 without a live chat or
// call session, 503 when TURN is configured without a usable secret or call
// access key, 403 when the proof of the call access key is missing, stale or
// wrong. Settings are read from the environment at each request.
http::Response handleCallICE(const hub& h, const settings& s, const Clock& clock, const http::Request& req);

}  // namespace vinu::messenger
