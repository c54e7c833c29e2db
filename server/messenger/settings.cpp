#include "messenger/settings.h"

#include <algorithm>
#include <limits>

#include "core/encoding.h"
#include "core/files.h"
#include "core/text.h"

namespace vinu::messenger {
namespace {

std::optional<PublicKey> decodeKey(std::string_view text) {
  auto bytes = Base64Decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Durations in seconds: at least one, at most a year. Zero or less would mean
// "never" to the timers, and anything near the 64-bit limit overflows once
// the runtime adds it to the clock.
constexpr std::int64_t kMaxSeconds = 365LL * 24 * 3600;
// A read limit is at least one byte and at most 1 GiB: a negative or zero
// limit would read without any limit.
constexpr std::int64_t kMaxReadLimit = 1LL << 30;

std::int64_t seconds(const Environment& env, std::string_view name, std::int64_t fallback) {
  return EnvIntIn(env, name, fallback, 1, kMaxSeconds);
}

std::string textOr(const Environment& env, std::string_view name, std::string fallback) {
  auto v = EnvText(env, name);
  return v.empty() ? fallback : v;
}

}  // namespace

std::vector<PublicKey> parsePubKeys(std::string_view list) {
  std::vector<PublicKey> keys;
  for (auto entry : text::Split(list, ',')) {
    entry = text::TrimSpace(entry);
    if (entry.empty()) continue;
    if (auto key = decodeKey(entry)) keys.push_back(*key);
  }
  return keys;
}

Result<settings> LoadSettings(const Environment& env) {
  settings s;
  s.env = env;
  s.listenAddr = textOr(env, "LISTEN_ADDR", ":8080");
  s.tlsCertFile = EnvText(env, "TLS_CERT_FILE");
  s.tlsKeyFile = EnvText(env, "TLS_KEY_FILE");
  if (s.tlsCertFile.empty() != s.tlsKeyFile.empty()) return Fail("TLS_CERT_FILE and TLS_KEY_FILE must both be set");

  // Upper-cased but not trimmed: " LIGHT" is not a mode and counts as HEAVY.
  s.mode = text::ToUpperAscii(textOr(env, "SERVER_MODE", std::string(kModeHeavy)));
  if (s.mode != kModeLight && s.mode != kModeHeavy) s.mode = std::string(kModeHeavy);
  s.wsReadLimitHeavy = EnvIntIn(env, "WS_READ_LIMIT_HEAVY", 65536, 1, kMaxReadLimit);
  s.wsReadLimitLight = EnvIntIn(env, "WS_READ_LIMIT_LIGHT", 5242880, 1, kMaxReadLimit);
  s.readLimit = s.light() ? s.wsReadLimitLight : s.wsReadLimitHeavy;

  s.adminPubKeyB64 = EnvText(env, "ADMIN_PUBKEY_B64");
  s.admin = decodeKey(s.adminPubKeyB64);
  s.members = parsePubKeys(EnvText(env, "MEMBER_PUBKEYS_B64"));

  s.handshakeTTLSec = seconds(env, "HANDSHAKE_TTL_SEC", 30);
  s.pingIntervalSec = seconds(env, "PING_INTERVAL_SEC", 20);
  s.readDeadlineSec = seconds(env, "READ_DEADLINE_SEC", 60);

  s.handshakePendingLimit = static_cast<std::size_t>(EnvIntIn(env, "HANDSHAKE_PENDING_LIMIT", 1024, 1, 1'000'000));
  // A queue must always be able to hold one message of the largest size the
  // server reads, or relaying one would drop its receiver.
  s.sendQueueBytes = static_cast<std::size_t>(
      std::max(EnvIntIn(env, "WS_SEND_QUEUE_BYTES", 8388608, 1, kMaxReadLimit), s.readLimit));
  s.queueSenderLimitBytes =
      static_cast<std::size_t>(EnvIntIn(env, "QUEUE_SENDER_LIMIT_BYTES", 16777216, 1, 67108864));
  s.roomHash = EnvText(env, "ROOM_HASH");

  s.accessStateFile = EnvText(env, "ACCESS_STATE_FILE");
  s.accessOwnerClaimSha256 = EnvText(env, "ACCESS_OWNER_CLAIM_SHA256");
  s.accessOwnerClaimExpires = EnvInt(env, "ACCESS_OWNER_CLAIM_EXPIRES", 0);
  s.offlineQueueDir = EnvText(env, "OFFLINE_QUEUE_DIR");

  s.discoveryUrl = EnvText(env, "DISCOVERY_URL");
  s.adminPrivKeyB64 = EnvText(env, "ADMIN_PRIVKEY_B64");
  s.publicEndpoint = EnvText(env, "PUBLIC_ENDPOINT");
  s.discoveryTlsCaFile = EnvText(env, "DISCOVERY_TLS_CA_FILE");

  s.minioEndpoint = textOr(env, "MINIO_ENDPOINT", s.minioEndpoint);
  s.minioAccessKey = EnvText(env, "MINIO_ACCESS_KEY");
  s.minioSecretKey = EnvText(env, "MINIO_SECRET_KEY");
  s.minioBucket = textOr(env, "MINIO_BUCKET", s.minioBucket);
  s.minioPublicEndpoint = textOr(env, "MINIO_PUBLIC_ENDPOINT", s.minioPublicEndpoint);
  s.minioUseSsl = EnvText(env, "MINIO_USE_SSL") == "true";
  s.presignTtlSec = EnvIntIn(env, "PRESIGN_TTL_SEC", 900, 1, 7 * 24 * 3600);
  s.mediaStateFile = EnvText(env, "MEDIA_STATE_FILE");
  if (s.mediaStateFile.empty() && !s.offlineQueueDir.empty())
    s.mediaStateFile = files::JoinPath(files::JoinPath(s.offlineQueueDir, "media"), "registry.json");
  s.mediaQuotaBytes = EnvIntIn(env, "MEDIA_QUOTA_BYTES", 536870912, 0, std::numeric_limits<std::int64_t>::max());
  s.mediaImportLegacy = EnvText(env, "MEDIA_IMPORT_LEGACY") != "false";
  return s;
}

}  // namespace vinu::messenger
