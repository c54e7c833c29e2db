#include "messenger/call_ice.h"

#include <expected>
#include <optional>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "messenger/util.h"

namespace vinu::messenger {
namespace {

constexpr std::string_view kTurnProofLabel = "VINU TURN v1\n";

// A chat session first, then a call session: either is a live connection of
// the device, and no further membership test is wanted here.
std::optional<std::string> sessionDevice(const hub& h, std::string_view token) {
  if (token.empty()) return std::nullopt;
  if (auto device = h.lookupSession(token)) return device;
  return h.lookupCallSession(token);
}

// Whether the time and proof headers show the call access key for this token.
// The proof covers the time in its canonical digits, so "+0123" and "123"
// carry the same proof.
bool turnProofHolds(ByteView accessKey, std::string_view token, const http::Request& req, std::int64_t now) {
  long long t = 0;
  if (!text::ParseInt64(req.headers.Get("X-Vinu-Call-Time"), t)) return false;
  std::string_view proofText = req.headers.Get("X-Vinu-Call-Proof");
  if (proofText.empty()) return false;
  auto proof = Base64Decode(proofText);
  if (!proof) return false;
  if (t < now - kTurnProofWindowSec || t > now + kTurnProofWindowSec) return false;

  std::string signedText;
  signedText.append(kTurnProofLabel).append(token).append("\n").append(std::to_string(t));
  auto mac = crypto::HmacSha256(accessKey, AsBytes(signedText));
  const bool ok = crypto::ConstantTimeEqual(mac, *proof);
  crypto::SecureWipe(mac);
  crypto::SecureWipe(signedText);
  return ok;
}

// Overwrites a secret's copy however the function holding it returns.
template <class Container>
struct wipedAtEnd {
  Container& held;
  ~wipedAtEnd() { crypto::SecureWipe(held); }
};

// The device's credential when TURN servers are configured, or the status
// that refuses it. A misconfigured installation answers 503 before
// the proof is looked at, so a device is never told its proof was wrong
// because of the operator's mistake.
std::expected<turnCredential, int> provenCredential(const settings& s, std::string_view device, std::string_view token,
                                                    const http::Request& req, std::int64_t now) {
  std::string secret = s.callsTurnSecret();
  wipedAtEnd wipeSecret{secret};
  if (secret.size() < kTurnSecretMinBytes) return std::unexpected(503);
  auto accessKey = Base64Decode(s.callsAccessKeyB64());
  if (!accessKey) return std::unexpected(503);
  wipedAtEnd wipeKey{*accessKey};
  if (accessKey->size() != 32) return std::unexpected(503);
  if (!turnProofHolds(*accessKey, token, req, now)) return std::unexpected(403);
  return turnCredentialFor(device, secret, now);
}

std::string iceBody(std::int64_t expiresAt, const std::vector<std::string>& urls, const turnCredential* credential,
                    bool relayOnly) {
  json::Writer w;
  w.BeginObject().Member("expires_at", expiresAt).Key("iceServers").BeginArray();
  if (credential != nullptr) {
    w.BeginObject().Member("credential", credential->password).Key("urls").BeginArray();
    for (const auto& url : urls) w.String(url);
    w.EndArray().Member("username", credential->username).EndObject();
  }
  w.EndArray().Member("iceTransportPolicy", relayOnly ? "relay" : "all").EndObject();
  std::string body = w.Take();
  body.push_back('\n');
  return body;
}

}  // namespace

std::vector<std::string> turnUrlList(std::string_view list) {
  std::vector<std::string> urls;
  for (auto entry : text::Split(list, ',')) {
    entry = text::TrimSpace(entry);
    if (entry.starts_with("turn:") || entry.starts_with("turns:")) urls.emplace_back(entry);
  }
  return urls;
}

std::int64_t turnExpiry(std::int64_t now) {
  constexpr std::int64_t hour = 3600;
  const std::int64_t intoHour = ((now % hour) + hour) % hour;  // also right for times before 1970
  return now - intoHour + kTurnCredentialLifetimeSec;
}

turnCredential turnCredentialFor(std::string_view keyText, std::string_view secret, std::int64_t now) {
  turnCredential c;
  c.expiresAt = turnExpiry(now);
  const auto keyHash = crypto::Sha256(keyText);
  c.username = std::to_string(c.expiresAt) + ":" + HexEncode(ByteView(keyHash.data(), 8));
  auto mac = crypto::HmacSha1(AsBytes(secret), AsBytes(c.username));
  c.password = Base64Encode(mac);
  crypto::SecureWipe(mac);
  return c;
}

http::Response handleCallICE(const hub& h, const settings& s, const Clock& clock, const http::Request& req) {
  // 1. The device of the session token.
  const std::string_view token = BearerToken(req.headers.Get("Authorization"));
  const auto device = sessionDevice(h, token);
  if (!device) return http::TextError(401);

  // 2. Only TURN servers need a credential; without one there is nothing to prove.
  const std::vector<std::string> urls = turnUrlList(s.callsTurnUrls());
  const std::int64_t now = clock.UnixSeconds();
  std::optional<turnCredential> credential;
  if (!urls.empty()) {
    // 3. The credential, once the device proved it knows the call access key.
    auto issued = provenCredential(s, *device, token, req, now);
    if (!issued) return http::TextError(issued.error());
    credential = std::move(*issued);
  }

  // 4. Direct paths only when TURN is absent or the operator wrote exactly "false".
  const bool relayOnly = !urls.empty() && s.callsRelayOnly();
  http::Response r = http::WithBody(
      200, "application/json", iceBody(turnExpiry(now), urls, credential ? &*credential : nullptr, relayOnly));
  // 5. A credential must not outlive the answer in any cache.
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

}  // namespace vinu::messenger
