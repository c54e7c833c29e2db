// Everything vinu-messenger is told: environment variables only, read once at
// start into one record, except the few that are read again at each use (so an
// operator's change reaches the running process) and are reached through
// accessors.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/error.h"

namespace vinu::messenger {

using PublicKey = std::array<std::uint8_t, 32>;

constexpr std::string_view kModeLight = "LIGHT";
constexpr std::string_view kModeHeavy = "HEAVY";

struct settings {
  std::string listenAddr = ":8080";
  std::string tlsCertFile;
  std::string tlsKeyFile;

  std::string mode = std::string(kModeHeavy);
  std::int64_t wsReadLimitHeavy = 65536;
  std::int64_t wsReadLimitLight = 5242880;
  std::int64_t readLimit = 65536;  // the one of the two that the mode selects

  std::optional<PublicKey> admin;  // absent unless ADMIN_PUBKEY_B64 is 32 bytes
  std::string adminPubKeyB64;      // its text as given: the heartbeat sends it unchanged
  std::vector<PublicKey> members;  // valid entries of MEMBER_PUBKEYS_B64, in order

  std::int64_t handshakeTTLSec = 30;
  std::int64_t pingIntervalSec = 20;
  std::int64_t readDeadlineSec = 60;
  std::string roomHash;

  // Bounds of our own against floods (see LoadSettings for their ranges).
  std::size_t handshakePendingLimit = 1024;      // HANDSHAKE_PENDING_LIMIT
  std::size_t sendQueueBytes = 8388608;          // WS_SEND_QUEUE_BYTES, never below readLimit
  std::size_t queueSenderLimitBytes = 16777216;  // QUEUE_SENDER_LIMIT_BYTES

  std::string accessStateFile;
  std::string accessOwnerClaimSha256;
  std::int64_t accessOwnerClaimExpires = 0;

  std::string offlineQueueDir;

  std::string discoveryUrl;
  std::string adminPrivKeyB64;
  std::string publicEndpoint;
  std::string discoveryTlsCaFile;

  std::string minioEndpoint = "minio:9000";
  std::string minioAccessKey;
  std::string minioSecretKey;
  std::string minioBucket = "media-bucket";
  std::string minioPublicEndpoint = "https://localhost/s3";
  bool minioUseSsl = false;
  std::int64_t presignTtlSec = 900;
  std::string mediaStateFile;
  std::int64_t mediaQuotaBytes = 536870912;
  bool mediaImportLegacy = true;

  // The process environment, for the variables read at each use.
  Environment env;

  bool light() const { return mode == kModeLight; }
  bool tls() const { return !tlsCertFile.empty(); }
  std::chrono::seconds handshakeTTL() const { return std::chrono::seconds(handshakeTTLSec); }
  std::chrono::seconds pingEvery() const { return std::chrono::seconds(pingIntervalSec); }
  std::chrono::seconds readDeadline() const { return std::chrono::seconds(readDeadlineSec); }

  // Read at each use.
  bool mediaAllowPermanent() const { return EnvText(env, "MEDIA_ALLOW_PERMANENT") != "false"; }
  std::string callsAccessKeyB64() const { return EnvText(env, "CALLS_ACCESS_KEY_B64"); }
  std::string callsTurnUrls() const { return EnvText(env, "CALLS_TURN_URLS"); }
  std::string callsTurnSecret() const { return EnvText(env, "CALLS_TURN_SECRET"); }
  bool callsRelayOnly() const { return EnvText(env, "CALLS_RELAY_ONLY") != "false"; }
  std::string pushAllowedOrigin() const { return EnvText(env, "PUSH_ALLOWED_ORIGIN"); }
};

// Keys of a comma-separated list: entries trimmed, empty ones and those that are
// not standard base64 of exactly 32 bytes skipped, order kept.
std::vector<PublicKey> parsePubKeys(std::string_view list);

// Reads every variable. Malformed numbers, and numbers outside their range,
// give their defaults; the only failure
// is a TLS pair with one half missing ("TLS_CERT_FILE and TLS_KEY_FILE must both
// be set").
Result<settings> LoadSettings(const Environment& env);

}  // namespace vinu::messenger
