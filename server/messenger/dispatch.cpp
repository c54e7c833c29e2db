// What the server does with each message of an attached device.
#include <algorithm>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"
#include "messenger/server.h"

namespace vinu::messenger {
namespace {

// Unacknowledged frames a queue-aware connection may have at once. mailInFlight holds one entry
// per sender, so this is also the number of senders served before an acknowledgement is needed.
constexpr std::size_t kMaxInFlight = 32;
// Queued frames of one device read ahead of its disk writes before its reading
// is held.
constexpr std::size_t kQueuedAhead = 32;

std::optional<PublicKey> pubFromB64(std::string_view text) {
  auto bytes = Base64Decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// A string member, or nullopt when absent or of another kind.
std::optional<std::string_view> stringMember(const boost::json::object& msg, std::string_view key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->value().is_string()) return std::nullopt;
  return std::string_view(it->value().get_string().data(), it->value().get_string().size());
}

}  // namespace

// Messages that do not decode are dropped without a reply. The relaying branches pass on raw
// itself, so the parsed object serves for checks and routing and the receiver gets the sender's
// exact bytes.
void server::dispatch(const clientRef& rec, std::string_view raw) {
  auto msg = decodeMessage(raw);
  if (!msg) return;
  auto type = decodeType(*msg);
  if (!type) return;
  const std::string& t = *type;
  // Chat is left out because its handling depends on the content: a queued frame bound for the
  // disk joins the lane, and handleChat defers the others itself.
  if (t != "CHAT_MESSAGE" && deferWhileWriting(rec, raw)) return;
  if (t == "CHAT_MESSAGE") {
    handleChat(rec, raw, *msg);
  } else if (t == "SYNC_REQUEST") {
    auto requester = stringMember(*msg, "requester_pubkey");
    if (!requester || *requester != rec->pubB64) return;
    if (!settings_.roomHash.empty()) {
      auto room = stringMember(*msg, "room_hash");
      if (!room || *room != settings_.roomHash) return;
    }
    hub_.fanout(rec->pubB64, raw);
  } else if (t == "SYNC_END") {
    std::string requester;
    json::ObjectReader r(*msg, json::Mode::Lenient);
    r.Field("requester_pubkey", requester);
    if (!r.Finish() || requester.empty()) return;
    hub_.sendTo(requester, raw);
  } else if (t == "PEER_HELLO") {
    std::string pub;
    json::ObjectReader r(*msg, json::Mode::Lenient);
    r.Field("pubkey", pub);
    if (!r.Finish() || pub != rec->pubB64) return;
    hub_.fanout(rec->pubB64, raw);
  } else if (t == "ACK_DELIVERED") {
    hub_.fanout(rec->pubB64, raw);
  } else if (t == "QUEUE_ACK") {
    handleQueueAck(rec, *msg);
  } else if (t == "PUSH_WAKE") {
    auto chat = decodeChat(*msg);
    if (!chat) return;
    std::string recipient(text::TrimSpace(chat->recipientPubkey));
    if (!recipient.empty() && recipient != rec->pubB64 && hub_.hasMember(recipient)) notifyRecipient(recipient, raw);
  } else if (t == "PUSH_REGISTER") {
    registerPush(rec, raw);
  } else if (t == "MEMBER_JOIN") {
    handleJoin(rec, raw, *msg);
  } else if (t == "MEMBER_REVOKE") {
    handleRevoke(rec, raw, *msg);
  } else if (t == "COMMAND_REMOTE_WIPE") {
    handleWipe(rec, raw, *msg);
  }
  // "GROUP_REKEY" and every other type: nothing.
}

bool server::validChatMeta(const clientRef& rec, std::string_view raw, const chatMessage& m) const {
  if (m.header.senderPubkey != rec->pubB64) return false;
  if (!settings_.roomHash.empty() && m.header.roomHash != settings_.roomHash) return false;
  // The limit covers the whole frame as received, and a frame of exactly kHeavyChatLimit bytes
  // passes.
  if (!settings_.light() && raw.size() > kHeavyChatLimit) return false;
  return true;
}

bool server::validQueuedPacket(const clientRef& rec, const chatMessage& m) const {
  if (!validUUID(m.header.msgID)) return false;
  auto signature = Base64Decode(m.signature);
  if (!signature) return false;
  // Checked against the key from the handshake; validChatMeta has already required the header's
  // sender to be that same device.
  return signatures_.Verify(rec->pub, AsBytes(transcript(m)), *signature);
}

void server::handleChat(const clientRef& rec, std::string_view raw, const boost::json::object& msg) {
  auto m = decodeChat(msg);
  if (!m || !validChatMeta(rec, raw, *m)) return;
  const std::string recipient(text::TrimSpace(m->recipientPubkey));
  // Without a disk runner or a mailbox on disk, a queued frame is stored at once through
  // queueFrame. A frame not going to disk must wait while the lane is busy, or it would overtake
  // earlier ones.
  const bool toDisk = m->queue && !recipient.empty() && recipient != rec->pubB64 && diskWork_ && mail_.onDisk();
  if (!toDisk && deferWhileWriting(rec, raw)) return;
  if (recipient.empty()) {
    hub_.fanout(rec->pubB64, raw);
    return;
  }
  if (recipient == rec->pubB64) return;
  if (!m->queue) {
    if (!hub_.sendTo(recipient, raw)) notifyRecipient(recipient, raw);
    return;
  }
  if (!validQueuedPacket(rec, *m)) return;
  if (hub_.isRevoked(recipient) || hub_.isRevoked(rec->pubB64) || !pubFromB64(recipient)) return;

  if (toDisk) {
    queueOnDisk(rec, recipient, m->header.msgID, raw);
    return;
  }
  queueFrame(rec, recipient, m->header.msgID, raw);
}

void server::queueFrame(const clientRef& rec, const std::string& recipient, const std::string& msgID,
                        std::string_view raw) {
  handOff(rec, recipient, msgID, raw, mail_.put(rec->pubB64, recipient, raw));
}

void server::handOff(const clientRef& rec, const std::string& recipient, std::string_view msgID, std::string_view raw,
                     const mailbox::putResult& stored) {
  // The sender hears the outcome first, a refusal included; the steps below are for stored frames.
  // A queue-aware target is served through drainMailbox, which may hold the frame behind an
  // earlier one from the same sender, while another target gets the raw bytes now.
  rec->enqueue(EncodeQueueStatus(stored.accepted, ToUnixSeconds(stored.expires), msgID, recipient));
  if (!stored.accepted) return;
  signalInbox(recipient);
  clientRef target = hub_.current(recipient);
  if (!target) {
    notifyRecipient(recipient, raw);
  } else if (target->queueAware) {
    drainMailbox(target);
  } else {
    target->enqueue(raw);
  }
}

void server::queueOnDisk(const clientRef& rec, const std::string& recipient, const std::string& msgID,
                         std::string_view raw) {
  auto& lane = rec->disk;
  // Revocations after this point sweep the mailbox before the frame reaches
  // it; the frame must not outlive them.
  const std::uint64_t readAt = mail_.beginRead();
  bool start = false;
  {
    std::lock_guard lock(lane.mu);
    lane.waiting.push_back({recipient, msgID, std::string(raw), readAt});
    // exchange returns the old value, so only a frame that finds the lane idle starts a job. Of
    // three frames read in quick succession, the first sets busy and starts it; the other two just
    // join waiting.
    start = !std::exchange(lane.busy, true);
    if (lane.waiting.size() >= kQueuedAhead && !lane.resume) lane.resume = rec->conn().HoldReading();
  }
  if (start) diskWork_([this, rec] { writeQueued(rec); });
}

// Takes the whole lane on each pass, writes it with one putMany and hands off the results in
// reading order, until a pass finds nothing waiting. busy is cleared under the same lock that saw
// the empty lane, so a frame added later starts a new job instead of being stranded.
void server::writeQueued(const clientRef& rec) {
  auto& lane = rec->disk;
  for (;;) {
    std::vector<clientConn::queuedWrite> run;
    std::function<void()> resume;
    std::optional<std::string> deferred;
    {
      std::lock_guard lock(lane.mu);
      run.swap(lane.waiting);
      if (run.empty()) {
        lane.busy = false;
        deferred = std::exchange(lane.deferred, std::nullopt);
      }
      // A held-back message keeps reading held until every frame before it is
      // written; a full lane only until its frames are taken.
      if (run.empty() || !lane.deferred) resume = std::exchange(lane.resume, {});
    }
    if (run.empty()) {
      // busy is already false here, so this dispatch does not find its own lane still writing. It
      // runs before resume, so that no newer message gets ahead of it.
      if (deferred) dispatch(rec, *deferred);
      if (resume) resume();
      return;
    }
    if (resume) resume();
    std::vector<mailbox::putRequest> requests;
    requests.reserve(run.size());
    for (const auto& w : run) requests.push_back({w.recipient, w.frame, w.readAt});
    const auto stored = mail_.putMany(rec->pubB64, requests);
    for (std::size_t k = 0; k < run.size(); ++k) handOff(rec, run[k].recipient, run[k].msgID, run[k].frame, stored[k]);
  }
}

// True means the message was kept and the caller must stop handling it; writeQueued dispatches it
// again once the lane is empty.
bool server::deferWhileWriting(const clientRef& rec, std::string_view raw) {
  if (!diskWork_ || !mail_.onDisk()) return false;  // lanes exist only for a mailbox on disk
  auto& lane = rec->disk;
  std::lock_guard lock(lane.mu);
  if (!lane.busy) return false;
  // There is one slot, which is why reading is held from here on.
  lane.deferred.emplace(raw);
  if (!lane.resume) lane.resume = rec->conn().HoldReading();
  return true;
}

void server::handleQueueAck(const clientRef& rec, const boost::json::object& msg) {
  std::string id;
  json::ObjectReader r(msg, json::Mode::Lenient);
  r.Field("queue_id", id);
  if (!r.Finish() || id.size() != 64) return;
  {
    std::lock_guard lock(rec->mailMu);
    // The map is keyed by sender, so finding an id takes a scan. An id not in flight on this
    // connection never reaches the mailbox.
    auto it = std::find_if(rec->mailInFlight.begin(), rec->mailInFlight.end(),
                           [&](const auto& kv) { return kv.second == id; });
    if (it == rec->mailInFlight.end()) return;
    // Done under mailMu, so that drainMailbox cannot find the packet still listed with its
    // in-flight entry gone and send it again.
    mail_.ack(rec->pubB64, id);
    rec->mailInFlight.erase(it);
  }
  // The lock must be released by now, as drainMailbox takes mailMu itself and std::mutex is not
  // recursive.
  drainMailbox(rec);
  signalInbox(rec->pubB64);
}

void server::drainMailbox(const clientRef& rec) {
  if (!rec->queueAware) return;
  std::lock_guard lock(rec->mailMu);
  auto due = mail_.list(rec->pubB64);
  // An entry whose packet has left the mailbox would go on blocking its sender, so such entries
  // are dropped first.
  std::erase_if(rec->mailInFlight, [&](const auto& kv) {
    return std::none_of(due.begin(), due.end(), [&](const queuedPacket& p) { return p.ID == kv.second; });
  });
  for (const auto& p : due) {
    if (rec->mailInFlight.size() >= kMaxInFlight) break;
    if (rec->mailInFlight.contains(p.Sender)) continue;
    auto frame = wire(p);
    if (!frame) continue;
    // Marked only when enqueue took the frame; otherwise the sender's slot stays free for a later
    // drain.
    if (rec->enqueue(*frame)) rec->mailInFlight[p.Sender] = p.ID;
  }
}

}  // namespace vinu::messenger
