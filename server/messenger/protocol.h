// The frames devices send on the device WebSocket and the checks the server
// makes on their clear fields. The server never reads chat content; it checks
// only what ties a frame to its sender and the room, and for frames to queue,
// the sender's signature over those fields.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::messenger {

// The largest chat frame accepted in HEAVY mode.
constexpr std::size_t kHeavyChatLimit = 98304;

struct chatHeader {
  std::string msgID;
  std::string roomHash;
  std::string senderPubkey;
  std::string nonceIV;
  std::string ratchetPublicKey;
  std::uint32_t n = 0;
  std::uint32_t pn = 0;
  std::int64_t timestamp = 0;
};

struct chatPayload {
  std::string encryptedData;
  std::string authTag;
};

struct chatMessage {
  std::string type;
  std::string recipientPubkey;
  chatHeader header;
  chatPayload payload;
  std::string signature;
  bool queue = false;
  bool notify = false;
  std::string pushTag;
};

// A device message as one JSON object, nothing after it. Error otherwise.
Result<boost::json::object> decodeMessage(std::string_view raw);
// The "type" string; error when it is not a string.
Result<std::string> decodeType(const boost::json::object& msg);
// The chat frame's fields; a field of the wrong kind (a negative "n", say) is an
// error.
Result<chatMessage> decodeChat(const boost::json::object& msg);

// 8-4-4-4-12 hexadecimal digits of either case.
bool validUUID(std::string_view id);
// The ten clear fields joined with "|", text fields escaped ("%" as "%25", then
// "|" as "%7C").
std::string transcript(const chatMessage& m);

// {"accepted":...,"expires_at":...,"msg_id":...,"reason":...,"recipient_pubkey":...,"type":"QUEUE_STATUS"}
std::string EncodeQueueStatus(bool accepted, std::int64_t expiresAt, std::string_view msgID,
                              std::string_view recipient);

}  // namespace vinu::messenger
