// Device frames go through the decoders in the order the server's dispatch uses
// them. Beyond not crashing, what they accept must survive the forms the server
// sends on: any decodable frame may be queued and later delivered with its
// "queue_id", a chat frame's clear fields are signed through the transcript, and
// the sender hears back a QUEUE_STATUS naming its message and recipient.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "messenger/mailbox.h"
#include "messenger/protocol.h"
#include "fuzz_check.h"

namespace {

using namespace vinu;
using namespace vinu::messenger;


double asDouble(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Devices read numbers as doubles, so a number must arrive as the double the
// server read it as; everything else must arrive exactly as sent.
bool sameValue(const boost::json::value& sent, const boost::json::value& got) {
  if (sent.is_number()) return got.is_number() && asDouble(sent) == asDouble(got);
  if (sent.kind() != got.kind()) return false;
  if (sent.is_string()) return sent.get_string() == got.get_string();
  if (sent.is_bool()) return sent.get_bool() == got.get_bool();
  if (sent.is_array()) {
    const auto &a = sent.get_array(), &b = got.get_array();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  if (sent.is_object()) {
    const auto &a = sent.get_object(), &b = got.get_object();
    if (a.size() != b.size()) return false;
    for (const auto& member : a) {
      const auto* other = b.if_contains(member.key());
      if (other == nullptr || !sameValue(member.value(), *other)) return false;
    }
    return true;
  }
  return true;  // null
}

// The delivery form must read back as the frame the sender sent, plus its
// "queue_id", which replaces any the sender put there.
void checkDelivery(std::string_view raw, const boost::json::object& msg) {
  queuedPacket p{QueueID("sender", "recipient", raw), "sender", "recipient", std::string(raw), {}, 1};
  auto delivered = wire(p);
  FUZZ_CHECK(delivered.has_value());
  auto back = json::ParseObject(*delivered, {.mode = json::Mode::Strict});
  FUZZ_CHECK(back.has_value());
  const auto* id = back->if_contains("queue_id");
  FUZZ_CHECK(id != nullptr && id->is_string() && id->get_string() == p.ID);
  FUZZ_CHECK(back->size() == msg.size() + (msg.contains("queue_id") ? 0 : 1));
  for (const auto& member : msg) {
    if (member.key() == "queue_id") continue;
    const auto* got = back->if_contains(member.key());
    FUZZ_CHECK(got != nullptr && sameValue(member.value(), *got));
  }
}

std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field.substr(i, 3) == "%25") {
      out += '%';
      i += 2;
    } else if (field.substr(i, 3) == "%7C") {
      out += '|';
      i += 2;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The transcript is what the sender signs: each of its ten fields must come back
// unchanged, or two different frames could share one signature.
void checkTranscript(const chatMessage& m) {
  const std::string t = transcript(m);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t bar = t.find('|'); bar != std::string::npos; bar = t.find('|', start)) {
    fields.push_back(std::string_view(t).substr(start, bar - start));
    start = bar + 1;
  }
  fields.push_back(std::string_view(t).substr(start));
  FUZZ_CHECK(fields.size() == 10);
  FUZZ_CHECK(unescape(fields[0]) == m.header.msgID);
  FUZZ_CHECK(unescape(fields[1]) == m.header.nonceIV);
  FUZZ_CHECK(unescape(fields[2]) == m.header.senderPubkey);
  FUZZ_CHECK(unescape(fields[3]) == m.header.roomHash);
  FUZZ_CHECK(unescape(fields[4]) == m.header.ratchetPublicKey);
  FUZZ_CHECK(fields[5] == std::to_string(m.header.n));
  FUZZ_CHECK(fields[6] == std::to_string(m.header.pn));
  FUZZ_CHECK(fields[7] == std::to_string(m.header.timestamp));
  FUZZ_CHECK(unescape(fields[8]) == m.payload.encryptedData);
  FUZZ_CHECK(unescape(fields[9]) == m.payload.authTag);
}

// The status goes back to the sender with text taken from its own frame; it must
// stay one JSON object that names exactly that message and recipient.
void checkQueueStatus(bool accepted, std::int64_t expiresAt, std::string_view msgID, std::string_view recipient) {
  auto back = json::ParseObject(EncodeQueueStatus(accepted, expiresAt, msgID, recipient), {.mode = json::Mode::Strict});
  FUZZ_CHECK(back.has_value());
  bool gotAccepted = !accepted;
  std::optional<std::int64_t> gotExpires;
  std::optional<std::string> gotReason;
  std::string gotID, gotRecipient, gotType;
  json::ObjectReader r(*back, json::Mode::Strict);
  r.Field("accepted", gotAccepted).Field("expires_at", gotExpires).Field("msg_id", gotID).Field("reason", gotReason)
      .Field("recipient_pubkey", gotRecipient).Field("type", gotType);
  FUZZ_CHECK(r.Finish().has_value());
  FUZZ_CHECK(gotAccepted == accepted && gotID == msgID && gotRecipient == recipient && gotType == "QUEUE_STATUS");
  FUZZ_CHECK(accepted ? gotExpires == expiresAt && !gotReason : !gotExpires && gotReason == "queue_full");
}

// What dispatch reads with its own field readers; only the absence of a crash to
// check here.
void readPlainFields(const std::string& type, const boost::json::object& msg) {
  std::string text;
  json::ObjectReader r(msg, json::Mode::Lenient);
  if (type == "SYNC_END") r.Field("requester_pubkey", text);
  if (type == "PEER_HELLO") r.Field("pubkey", text);
  if (type == "QUEUE_ACK") r.Field("queue_id", text);
  (void)r.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto msg = decodeMessage(raw);
  if (!msg) return 0;
  checkDelivery(raw, *msg);
  auto type = decodeType(*msg);
  if (!type) return 0;
  if (*type != "CHAT_MESSAGE" && *type != "PUSH_WAKE") {
    readPlainFields(*type, *msg);
    return 0;
  }
  auto chat = decodeChat(*msg);
  if (!chat) return 0;
  checkTranscript(*chat);
  (void)validUUID(chat->header.msgID);
  const std::string_view recipient = text::TrimSpace(chat->recipientPubkey);
  checkQueueStatus(true, chat->header.timestamp, chat->header.msgID, recipient);
  checkQueueStatus(false, 0, chat->header.msgID, recipient);
  return 0;
}
