/*
 * Derives TURN passwords and keys from the shared secret, and makes nonces that can be checked
 * without being stored. CredentialKey validates the user name first and only then calls Password.
 * Make and Verify both go through Mac, so a nonce verifies only under the same key, address and
 * time stamp.
 */
#include "home/relay/credentials.h"

#include <charconv>

#include "core/crypto.h"
#include "core/encoding.h"

namespace vinu::home::relay {

std::string Password(std::string_view secret, std::string_view userName) {
  return Base64Encode(crypto::HmacSha1(AsBytes(secret), AsBytes(userName)));
}

std::optional<LongTermKey> CredentialKey(std::string_view secret, std::string_view userName, std::int64_t now) {
  // 1. "<E>:<16 lower-case hex>", exactly one colon.
  const auto colon = userName.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view expiryText = userName.substr(0, colon);
  const std::string_view device = userName.substr(colon + 1);
  if (device.find(':') != std::string_view::npos || !IsLowerHex(device, 16)) return std::nullopt;
  std::int64_t expiry = 0;
  // from_chars stops at the first character that is not a digit, so comparing end rejects
  // "18000216x0"; a number beyond 64 bits is reported in ec.
  const auto [end, ec] = std::from_chars(expiryText.data(), expiryText.data() + expiryText.size(), expiry, 10);
  if (ec != std::errc() || end != expiryText.data() + expiryText.size() || expiryText.empty()) return std::nullopt;
  // 2. Not expired and not from the far future (at most 7 hours ahead).
  if (!(now < expiry) || expiry - now > kMaxCredentialAheadSeconds) return std::nullopt;
  // 3. A short secret refuses everyone.
  if (secret.size() < kMinSecretBytes) return std::nullopt;
  // 4. The long-term key of the exact user name and password the messenger issued.
  std::string material;
  // The password is 28 base64 characters and the colons add 2, so 32 is enough. Without the
  // reserve, growing the string could leave copies that the wipe below does not reach.
  material.reserve(userName.size() + kRealm.size() + 32);
  material.append(userName).append(":").append(kRealm).append(":").append(Password(secret, userName));
  const auto key = crypto::Md5(AsBytes(material));
  crypto::SecureWipe(material.data(), material.size());
  return key;
}

NonceMinter::NonceMinter() { crypto::FillRandom(key_); }

std::string NonceMinter::Mac(std::int64_t issued, std::uint32_t clientIp) const {
  // Eight bytes of time, then four of address, most significant first. The fixed widths keep two
  // different pairs from giving the same input.
  std::uint8_t input[12];
  for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(issued) >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) input[8 + i] = static_cast<std::uint8_t>(clientIp >> (24 - 8 * i));
  const auto mac = crypto::HmacSha256(key_, input);
  return HexEncode(ByteView(mac.data(), 16));
}

std::string NonceMinter::Make(std::uint32_t clientIp, std::int64_t now) const {
  std::uint8_t stamp[8];
  for (int i = 0; i < 8; ++i) stamp[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(now) >> (56 - 8 * i));
  return HexEncode(stamp) + Mac(now, clientIp);
}

NonceMinter::Check NonceMinter::Verify(std::string_view nonce, std::uint32_t clientIp, std::int64_t now) const {
  if (nonce.size() != 48 || !IsLowerHex(nonce.substr(0, 16), 16)) return Check::Invalid;
  std::uint64_t issued = 0;
  std::from_chars(nonce.data(), nonce.data() + 16, issued, 16);
  const auto issuedAt = static_cast<std::int64_t>(issued);
  // Checked before the age, so Stale is returned only for a nonce whose MAC matches this key and
  // address. The MAC is compared as text, so upper-case digits do not match.
  if (!crypto::ConstantTimeEqual(AsBytes(nonce.substr(16)), AsBytes(Mac(issuedAt, clientIp)))) return Check::Invalid;
  if (issuedAt > now || now - issuedAt >= kNonceLifetimeSeconds) return Check::Stale;
  return Check::Good;
}

}  // namespace vinu::home::relay
