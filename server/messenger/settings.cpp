#include "messenger/settings.h"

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
  s.wsReadLimitHeavy = EnvInt(env, "WS_READ_LIMIT_HEAVY", 65536);
  s.wsReadLimitLight = EnvInt(env, "WS_READ_LIMIT_LIGHT", 5242880);
  s.readLimit = s.light() ? s.wsReadLimitLight : s.wsReadLimitHeavy;

  s.admin = decodeKey(EnvText(env, "ADMIN_PUBKEY_B64"));
  s.members = parsePubKeys(EnvText(env, "MEMBER_PUBKEYS_B64"));

  s.handshakeTTLSec = EnvInt(env, "HANDSHAKE_TTL_SEC", 30);
  s.pingIntervalSec = EnvInt(env, "PING_INTERVAL_SEC", 20);
  s.readDeadlineSec = EnvInt(env, "READ_DEADLINE_SEC", 60);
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
  s.presignTtlSec = EnvInt(env, "PRESIGN_TTL_SEC", 900);
  s.mediaStateFile = EnvText(env, "MEDIA_STATE_FILE");
  if (s.mediaStateFile.empty() && !s.offlineQueueDir.empty())
    s.mediaStateFile = files::JoinPath(files::JoinPath(s.offlineQueueDir, "media"), "registry.json");
  s.mediaQuotaBytes = EnvInt(env, "MEDIA_QUOTA_BYTES", 536870912);
  s.mediaImportLegacy = EnvText(env, "MEDIA_IMPORT_LEGACY") != "false";
  return s;
}

}  // namespace vinu::messenger
