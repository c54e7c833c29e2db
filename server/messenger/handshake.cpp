#include "messenger/handshake.h"

#include "core/json.h"
#include "core/json_writer.h"

namespace vinu::messenger {

std::string EncodeChallenge(const handshakeChallenge& c) {
  json::Writer w;
  w.BeginObject();
  if (c.accessManaged) w.Member("access_managed", true);
  w.Member("queue_reset", true)
      .Member("type", "HANDSHAKE_CHALLENGE")
      .Member("challenge", c.nonceB64)
      .Member("nonce", c.nonceB64)
      .Member("ttl_timestamp", c.ttlTimestamp)
      .Member("server_mode", c.serverMode)
      .Member("protocol_version", kProtocolVersion)
      .Member("ws_read_limit", c.wsReadLimit)
      .Member("pad_target_text", c.padTargetText);
  if (c.padTargetMedia != 0) w.Member("pad_target_media", c.padTargetMedia);
  return w.EndObject().Take();
}

Result<handshakeResponse> DecodeResponse(std::string_view raw) {
  auto obj = json::ParseObject(raw, {.mode = json::Mode::Strict});
  if (!obj) return Fail(obj.error());
  handshakeResponse r;
  json::ObjectReader reader(*obj, json::Mode::Lenient);
  reader.Field("type", r.type)
      .Field("client_public_key", r.clientPublicKey)
      .Field("nonce", r.nonce)
      .Field("timestamp", r.timestamp)
      .Field("signature", r.signature)
      .Field("queue_reset", r.queueReset)
      .Field("offline_queue", r.offlineQueue);
  if (auto done = reader.Finish(); !done) return Fail(done.error());
  return r;
}

Bytes SignedMessage(ByteView nonce, std::int64_t timestamp, bool queueReset) {
  const std::string ts = std::to_string(timestamp);
  Bytes msg;
  msg.reserve(nonce.size() + ts.size() + kResetQueueSuffix.size());
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  msg.insert(msg.end(), ts.begin(), ts.end());
  if (queueReset) msg.insert(msg.end(), kResetQueueSuffix.begin(), kResetQueueSuffix.end());
  return msg;
}

std::string EncodeOK(const handshakeOK& ok) {
  json::Writer w;
  w.BeginObject()
      .Member("queue_reset", ok.queueReset)
      .Member("offline_queue", true)
      .Member("queue_ttl_seconds", kQueueTTLSeconds)
      .Member("type", "HANDSHAKE_OK")
      .Member("session_token", ok.sessionToken)
      .Member("server_time", ok.serverTime)
      .Member("server_mode", ok.serverMode)
      .EndObject();
  return w.Take();
}

std::string EncodeOnlineStatus(std::string_view roomHash, std::string_view keyText, bool online) {
  json::Writer w;
  w.BeginObject()
      .Member("type", "ONLINE_STATUS")
      .Member("room_hash", roomHash)
      .Member("pubkey", keyText)
      .Member("online", online)
      .EndObject();
  return w.Take();
}

}  // namespace vinu::messenger
