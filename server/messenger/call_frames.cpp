#include "messenger/call_frames.h"

#include <cmath>

#include "core/json.h"
#include "core/json_writer.h"

namespace vinu::messenger {

Result<callAccess> DecodeCallAccess(std::string_view raw) {
  auto obj = json::ParseObject(raw, {.mode = json::Mode::Strict});
  if (!obj) return Fail(obj.error());
  callAccess a;
  json::ObjectReader r(*obj, json::Mode::Lenient);
  r.Field("nonce", a.nonce).Field("client_public_key", a.clientPublicKey).Field("timestamp", a.timestamp)
      .Field("call_proof", a.callProof);
  if (auto done = r.Finish(); !done) return Fail(done.error());
  for (const char* key : {"nonce", "client_public_key", "timestamp", "call_proof"})
    if (!obj->contains(key)) return Fail(std::string("call access: no \"") + key + "\"");
  if (const auto* v = obj->if_contains("inbox_updates"); v != nullptr && v->is_bool()) a.inboxUpdates = v->get_bool();
  return a;
}

std::string callProofText(std::string_view nonce, std::int64_t timestamp, std::string_view clientPublicKey) {
  std::string text = "VINU call channel v2\n";
  text.append(nonce).append("\n").append(std::to_string(timestamp)).append("\n").append(clientPublicKey);
  return text;
}

std::optional<std::int64_t> IntegralSeconds(const boost::json::value& v) {
  if (auto exact = json::ToInt64(v)) return exact;
  if (!v.is_double()) return std::nullopt;
  const double d = v.get_double();
  // 2^63 is the first double past the range.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::string callHelloText(std::string_view roomHash, std::string_view pub, std::string_view dh, std::int64_t timestamp) {
  std::string text = "VINU call hello v2\n";
  text.append(roomHash).append("\n").append(pub).append("\n").append(dh).append("\n").append(std::to_string(timestamp));
  return text;
}

std::string EncodeCallHello(std::string_view dh, std::string_view pub, std::string_view signature,
                            std::int64_t timestamp) {
  json::Writer w;
  w.BeginObject().Member("dh", dh).Member("pub", pub).Member("signature", signature).Member("timestamp", timestamp)
      .Member("type", "CALL_HELLO").EndObject();
  return w.Take();
}

std::optional<std::string> callPacketText(const boost::json::object& packet) {
  std::string text = "VINU call packet v2";
  auto line = [&](std::string_view key) {
    const auto* v = packet.if_contains(key);
    if (v == nullptr || !v->is_string()) return false;
    const auto& s = v->get_string();
    if (std::string_view(s).find('\n') != std::string_view::npos) return false;
    text.append("\n").append(s.data(), s.size());
    return true;
  };
  if (!line("room") || !line("sender") || !line("recipient") || !line("sender_dh") || !line("recipient_dh"))
    return std::nullopt;
  const auto* ts = packet.if_contains("timestamp");
  if (ts == nullptr) return std::nullopt;
  auto seconds = IntegralSeconds(*ts);
  if (!seconds) return std::nullopt;
  text.append("\n").append(std::to_string(*seconds));
  if (!line("nonce") || !line("ciphertext") || !line("mac")) return std::nullopt;
  return text;
}

std::string EncodeCallOK(std::string_view serverMode, std::int64_t serverTime, std::string_view sessionToken) {
  json::Writer w;
  w.BeginObject().Member("inbox_updates", true).Member("server_mode", serverMode).Member("server_time", serverTime)
      .Member("session_token", sessionToken).Member("type", "HANDSHAKE_OK").EndObject();
  return w.Take();
}

std::string EncodeCallLeft(std::string_view pub) {
  json::Writer w;
  w.BeginObject().Member("pub", pub).Member("type", "CALL_LEFT").EndObject();
  return w.Take();
}

}  // namespace vinu::messenger
