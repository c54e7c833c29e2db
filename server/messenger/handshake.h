// The device handshake's messages: the challenge the server sends, the signed
// response it expects and the acceptance it answers with. The signed message
// binds the raw challenge bytes, the device's clock and, when asked, the erasing
// of its offline queue, so a captured response is useless on another connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace vinu::messenger {

constexpr std::string_view kResetQueueSuffix = "|VINU-RESET-QUEUE-v1";
constexpr std::int64_t kQueueTTLSeconds = 86400;
constexpr int kProtocolVersion = 1;

struct handshakeChallenge {
  bool accessManaged = false;
  std::string nonceB64;
  std::int64_t ttlTimestamp = 0;
  std::string serverMode;
  std::int64_t wsReadLimit = 0;
  std::int64_t padTargetText = 0;
  std::int64_t padTargetMedia = 0;  // left out when 0
};
std::string EncodeChallenge(const handshakeChallenge& c);

struct handshakeResponse {
  std::string type;
  std::string clientPublicKey;
  std::string nonce;
  std::int64_t timestamp = 0;
  std::string signature;
  bool queueReset = false;
  bool offlineQueue = false;
};
// One JSON object, nothing after it; unknown keys ignored, known keys of the
// wrong kind refused.
Result<handshakeResponse> DecodeResponse(std::string_view raw);

// Raw nonce bytes, decimal timestamp, and the reset suffix when asked.
Bytes SignedMessage(ByteView nonce, std::int64_t timestamp, bool queueReset);

struct handshakeOK {
  bool queueReset = false;
  std::string sessionToken;
  std::int64_t serverTime = 0;
  std::string serverMode;
};
std::string EncodeOK(const handshakeOK& ok);

// {"type":"ONLINE_STATUS","room_hash":...,"pubkey":...,"online":...}
std::string EncodeOnlineStatus(std::string_view roomHash, std::string_view keyText, bool online);

}  // namespace vinu::messenger
