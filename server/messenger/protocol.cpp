#include "messenger/protocol.h"

#include "core/json.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace vinu::messenger {

Result<boost::json::object> decodeMessage(std::string_view raw) {
  return json::ParseObject(raw, {.mode = json::Mode::Strict});
}

Result<std::string> decodeType(const boost::json::object& msg) {
  std::string type;
  json::ObjectReader r(msg, json::Mode::Lenient);
  r.Field("type", type);
  if (auto done = r.Finish(); !done) return Fail(done.error());
  return type;
}

namespace {
template <class Read>
Result<void> readObject(const boost::json::value* v, std::string_view name, Read read) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return Fail("json: field \"" + std::string(name) + "\" is not an object");
  json::ObjectReader r(v->get_object(), json::Mode::Lenient);
  read(r);
  return r.Finish();
}

std::optional<std::uint32_t> narrow(std::uint64_t v) {
  if (v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}
}  // namespace

Result<chatMessage> decodeChat(const boost::json::object& msg) {
  chatMessage m;
  const boost::json::value* header = nullptr;
  const boost::json::value* payload = nullptr;
  json::ObjectReader r(msg, json::Mode::Lenient);
  r.Field("type", m.type).Field("recipient_pubkey", m.recipientPubkey).Field("header", header)
      .Field("payload", payload).Field("signature", m.signature).Field("queue", m.queue).Field("notify", m.notify)
      .Field("push_tag", m.pushTag);
  if (auto done = r.Finish(); !done) return Fail(done.error());

  std::uint64_t n = 0, pn = 0;
  auto h = readObject(header, "header", [&](json::ObjectReader& hr) {
    hr.Field("msg_id", m.header.msgID).Field("room_hash", m.header.roomHash)
        .Field("sender_pubkey", m.header.senderPubkey).Field("nonce_iv", m.header.nonceIV)
        .Field("ratchet_public_key", m.header.ratchetPublicKey).Field("n", n).Field("pn", pn)
        .Field("timestamp", m.header.timestamp);
  });
  if (!h) return Fail(h.error());
  auto nn = narrow(n), pnn = narrow(pn);
  if (!nn || !pnn) return Fail("json: header counter out of range");
  m.header.n = *nn;
  m.header.pn = *pnn;
  auto p = readObject(payload, "payload", [&](json::ObjectReader& pr) {
    pr.Field("encrypted_data", m.payload.encryptedData).Field("auth_tag", m.payload.authTag);
  });
  if (!p) return Fail(p.error());
  return m;
}

bool validUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

namespace {
void appendEscaped(std::string& out, std::string_view field) {
  for (char c : field) {
    if (c == '%') out += "%25";
    else if (c == '|') out += "%7C";
    else out.push_back(c);
  }
}
}  // namespace

std::string transcript(const chatMessage& m) {
  std::string t;
  const auto text = [&](std::string_view f, bool first = false) {
    if (!first) t.push_back('|');
    appendEscaped(t, f);
  };
  const auto number = [&](auto v) { t.append("|").append(std::to_string(v)); };
  text(m.header.msgID, true);
  text(m.header.nonceIV);
  text(m.header.senderPubkey);
  text(m.header.roomHash);
  text(m.header.ratchetPublicKey);
  number(m.header.n);
  number(m.header.pn);
  number(m.header.timestamp);
  text(m.payload.encryptedData);
  text(m.payload.authTag);
  return t;
}

std::string EncodeQueueStatus(bool accepted, std::int64_t expiresAt, std::string_view msgID,
                              std::string_view recipient) {
  json::Writer w;
  w.BeginObject().Member("accepted", accepted);
  if (accepted) w.Member("expires_at", expiresAt);
  w.Member("msg_id", msgID);
  if (!accepted) w.Member("reason", "queue_full");
  w.Member("recipient_pubkey", recipient).Member("type", "QUEUE_STATUS").EndObject();
  return w.Take();
}

}  // namespace vinu::messenger
