/*
 * Drives the server's message handling through fake sockets: a test joins devices, delivers a
 * frame on one socket and compares what the others take out. Chat builds and signs the frames, and
 * DispatchTest fills it in for a pair of devices. Queued chat is also checked by the statuses the
 * sender gets and by the size of the mailbox. Take() empties what a socket has received, so most
 * tests call it after the joins to start from nothing. The disk test collects the write jobs and
 * runs them by hand, which fixes the moment of each write.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>


#include "core/test_temp_dir.h"
#include "messenger/protocol.h"
#include "messenger/server_fixture_test_util.h"

namespace vinu::messenger {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A chat frame as a client builds it, signed over its transcript by the test's
// own escaping code.
struct Chat {
  std::string recipient;
  // A valid UUID shared by every frame a test does not change. Frames that must count as different
  // need another id or other content, followed by a new sign().
  std::string msgId = "123e4567-e89b-12d3-a456-426614174000";
  std::string room = "ab";
  std::string sender;
  std::string nonceIv = "iv";
  std::string ratchet = "rk";
  std::int64_t n = 1, pn = 0, ts = kNow;
  std::string data = "ciphertext";
  std::string tag = "tag";
  // Left unset, the frame has no queue member at all, which is not the same as sending false.
  std::optional<bool> queue;
  std::string extra;  // raw members added at the end
  std::string signature;

  // Escapes the separator and the escape sign, so that a field cannot look like two. For example,
  // "50%|x" becomes "50%25%7Cx".
  static std::string esc(std::string_view f) {
    std::string o;
    for (char c : f) o += c == '%' ? std::string("%25") : c == '|' ? std::string("%7C") : std::string(1, c);
    return o;
  }
  // Covers ten fields in a fixed order; recipient, queue and extra are not among them. Any later
  // change to a signed field needs another call, or the frame fails the queued check. With escape
  // false the text is joined raw, to build a signature the server must refuse.
  void sign(const Device& d, bool escape = true) {
    auto e = [&](std::string_view f) { return escape ? esc(f) : std::string(f); };
    std::string t = e(msgId) + "|" + e(nonceIv) + "|" + e(sender) + "|" + e(room) + "|" + e(ratchet) + "|" +
                    std::to_string(n) + "|" + std::to_string(pn) + "|" + std::to_string(ts) + "|" + e(data) + "|" +
                    e(tag);
    signature = Base64Encode(crypto::ed25519::Sign(d.key.privateKey, AsBytes(t)).value());
  }
  std::string json() const {
    json::Writer w;
    w.BeginObject().Member("type", "CHAT_MESSAGE");
    // An empty recipient leaves the member out, which makes the frame a message to all.
    if (!recipient.empty()) w.Member("recipient_pubkey", recipient);
    w.Key("header").BeginObject().Member("msg_id", msgId).Member("room_hash", room).Member("sender_pubkey", sender)
        .Member("nonce_iv", nonceIv).Member("ratchet_public_key", ratchet).Key("n").Int(n).Key("pn").Int(pn)
        .Key("timestamp").Int(ts).EndObject();
    w.Key("payload").BeginObject().Member("encrypted_data", data).Member("auth_tag", tag).EndObject();
    w.Member("signature", signature);
    if (queue) w.Member("queue", *queue);
    std::string out = w.EndObject().Take();
    // Inserted before the closing brace, so extra must be complete members without a leading
    // comma.
    if (!extra.empty()) out.insert(out.size() - 1, "," + extra);
    return out;
  }
};

class DispatchTest : public ServerFixture {
 protected:
  // Signs last, once the sender and recipient are in place. Without a recipient the frame goes to
  // all; queued adds the queue member.
  Chat chatFrom(const Device& from, const Device* to = nullptr, bool queued = false) {
    Chat c;
    c.sender = from.keyText;
    if (to != nullptr) c.recipient = to->keyText;
    if (queued) c.queue = true;
    c.sign(from);
    return c;
  }
};

// A direct frame must arrive as the same bytes, which the unknown key case makes visible: 1.50 and
// -0 would change if the server wrote the JSON again. Several cases alter a frame after signing;
// that is no obstacle here, since signatures are checked for queued frames only.
TEST_F(DispatchTest, RelaysChatFramesByteForByte) {
  Device a, b, c;
  auto [aWs, af] = join(a);
  auto [bWs, bf] = join(b);
  auto [cWs, cf] = join(c);
  // Clears what the first two devices received while the others joined; the third has nothing to
  // clear.
  aWs->Take();
  bWs->Take();

  struct Case {
    const char* name;
    std::function<std::string()> frame;
    bool toB, toC;
  } cases[] = {
      {"to all", [&] { return chatFrom(a).json(); }, true, true},
      {"blank recipient is all", [&] { auto f = chatFrom(a); f.recipient = "   "; return f.json(); }, true, true},
      {"to one", [&] { return chatFrom(a, &b).json(); }, true, false},
      {"unknown keys kept", [&] { auto f = chatFrom(a, &b); f.extra = R"("x":{"<":[1.50,-0]})"; return f.json(); }, true, false},
      {"sender differs by one character", [&] { auto f = chatFrom(a); f.sender.back() = f.sender.back() == 'A' ? 'B' : 'A'; return f.json(); }, false, false},
      {"wrong room", [&] { auto f = chatFrom(a); f.room = "cd"; return f.json(); }, false, false},
      {"negative counter", [&] { auto f = chatFrom(a); f.n = -1; return f.json(); }, false, false},
      {"counter over 32 bits", [&] { auto f = chatFrom(a); f.pn = 1ll << 32; return f.json(); }, false, false},
      {"to itself", [&] { return chatFrom(a, &a).json(); }, false, false},
      {"not json", [&] { return std::string("{\"type\":\"CHAT_MESSAGE\""); }, false, false},
      {"trailing data", [&] { return chatFrom(a).json() + " {}"; }, false, false},
      {"group rekey", [&] { return std::string(R"({"type":"GROUP_REKEY","x":1})"); }, false, false},
      {"unknown type", [&] { return std::string(R"({"type":"WHATEVER"})"); }, false, false},
      {"type not a string", [&] { return std::string(R"({"type":5})"); }, false, false},
  };
  for (const auto& cs : cases) {
    const std::string frame = cs.frame();
    aWs->Deliver(frame);
    EXPECT_EQ(bWs->Take(), cs.toB ? std::vector<std::string>{frame} : std::vector<std::string>{}) << cs.name;
    EXPECT_EQ(cWs->Take(), cs.toC ? std::vector<std::string>{frame} : std::vector<std::string>{}) << cs.name;
    // A refused frame is dropped in silence: the sender gets no answer and keeps its connection.
    EXPECT_TRUE(aWs->Take().empty()) << cs.name;
    EXPECT_FALSE(aWs->closed()) << cs.name;
  }
}

TEST_F(DispatchTest, RoomHashAndHeavySizeLimit) {
  Device a, b;
  // With an empty room setting the room check is skipped, so the next frame passes with a room of
  // its own.
  build({{"ROOM_HASH", ""}, {"WS_READ_LIMIT_HEAVY", "200000"}});
  auto [aWs, af] = join(a);
  auto [bWs, bf] = join(b);
  aWs->Take();
  auto anyRoom = chatFrom(a);
  anyRoom.room = "whatever";
  aWs->Deliver(anyRoom.json());
  EXPECT_EQ(bWs->Take().size(), 1u);

  // Builds a frame of exactly total bytes. It measures the frame with empty data and pads the
  // difference, so a base of 400 and a total of 1000 give 600 characters. Signing again keeps the
  // size, because an Ed25519 signature has a fixed length.
  auto sized = [&](std::size_t total) {
    auto f = chatFrom(a);
    f.data = "";
    f.sign(a);
    std::size_t base = f.json().size();
    f.data = std::string(total - base, 'x');
    f.sign(a);
    return f.json();
  };
  // The limit itself passes and one byte more is dropped.
  aWs->Deliver(sized(kHeavyChatLimit));
  EXPECT_EQ(bWs->Take().size(), 1u);
  aWs->Deliver(sized(kHeavyChatLimit + 1));
  EXPECT_TRUE(bWs->Take().empty());
}

TEST_F(DispatchTest, OtherRelayedTypes) {
  Device a, b;
  auto [aWs, af] = join(a);
  auto [bWs, bf] = join(b);
  aWs->Take();
  // The pairs show which member each type is checked on. A sync request needs the sender's own key
  // and the room, a sync end goes to the device it names, and an acknowledgement of delivery is
  // relayed whatever else it holds. The wake message must not reach the other socket, and a queue
  // acknowledgement with nothing in flight has no effect.
  struct Case {
    std::string frame;
    bool toB;
  } cases[] = {
      {R"({"type":"SYNC_REQUEST","requester_pubkey":")" + a.keyText + R"(","room_hash":"ab"})", true},
      {R"({"type":"SYNC_REQUEST","requester_pubkey":")" + a.keyText + R"("})", false},
      {R"({"type":"SYNC_REQUEST","requester_pubkey":")" + b.keyText + R"(","room_hash":"ab"})", false},
      {R"({"type":"SYNC_END","requester_pubkey":")" + b.keyText + R"("})", true},
      {R"({"type":"SYNC_END","requester_pubkey":"nobody"})", false},
      {R"({"type":"SYNC_END","requester_pubkey":7})", false},
      {R"({"type":"PEER_HELLO","pubkey":")" + a.keyText + R"("})", true},
      {R"({"type":"PEER_HELLO","pubkey":")" + b.keyText + R"("})", false},
      {R"({"type":"ACK_DELIVERED","anything":[1,2]})", true},
      {R"({"type":"PUSH_WAKE","recipient_pubkey":")" + b.keyText + R"("})", false},
      {R"({"type":"QUEUE_ACK","queue_id":")" + std::string(64, 'a') + R"("})", false},
  };
  for (const auto& c : cases) {
    aWs->Deliver(c.frame);
    EXPECT_EQ(bWs->Take(), c.toB ? std::vector<std::string>{c.frame} : std::vector<std::string>{}) << c.frame;
    EXPECT_TRUE(aWs->Take().empty()) << c.frame;
  }
}

// Only the sender is connected, so its status frame is the sign that a queued frame was taken. A
// frame that fails a check gets no status at all, not a refusal.
TEST_F(DispatchTest, QueuedFrameChecks) {
  Device a, b;
  auto [aWs, af] = join(a);
  aWs->Take();
  // Most cases sign again after the change, so that the signature is not the reason for the
  // refusal. The UUID without dashes is padded to 36 characters, the usual length, so a length
  // check alone would let it through.
  struct Case {
    const char* name;
    std::function<Chat()> make;
    bool status;
  } cases[] = {
      {"valid", [&] { return chatFrom(a, &b, true); }, true},
      {"upper-case uuid", [&] { auto c = chatFrom(a, &b, true); c.msgId = "123E4567-E89B-12D3-A456-426614174000"; c.sign(a); return c; }, true},
      {"escaped fields", [&] { auto c = chatFrom(a, &b, true); c.data = "50%|x"; c.sign(a); return c; }, true},
      {"unescaped signature", [&] { auto c = chatFrom(a, &b, true); c.data = "51%|x"; c.sign(a, false); return c; }, false},
      {"msg_id not a uuid", [&] { auto c = chatFrom(a, &b, true); c.msgId = "not-a-uuid"; c.sign(a); return c; }, false},
      {"uuid without dashes", [&] { auto c = chatFrom(a, &b, true); c.msgId = "123e4567e89b12d3a456426614174000abcd"; c.sign(a); return c; }, false},
      {"signature by other", [&] { auto c = chatFrom(a, &b, true); c.sign(b); return c; }, false},
      {"signature not base64", [&] { auto c = chatFrom(a, &b, true); c.signature = "!!"; return c; }, false},
      {"recipient not a key", [&] { auto c = chatFrom(a, &b, true); c.recipient = "bob"; c.sign(a); return c; }, false},
  };
  for (const auto& c : cases) {
    auto chat = c.make();
    aWs->Deliver(chat.json());
    auto got = aWs->Take();
    if (c.status) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      // The whole text is compared, so the key order counts too. The expiry is one day, 86400
      // seconds, after the test clock's time.
      EXPECT_EQ(got[0], R"({"accepted":true,"expires_at":)" + std::to_string(kNow + 86400) + R"(,"msg_id":")" +
                            chat.msgId + R"(","recipient_pubkey":")" + b.keyText + R"(","type":"QUEUE_STATUS"})")
          << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
  // One record for each of the three accepted cases; the refused ones leave nothing behind.
  EXPECT_EQ(mail->size(), 3u);
}

TEST_F(DispatchTest, QueueingTwiceStoresOnceWithTheSameExpiry) {
  Device a, b;
  auto [aWs, af] = join(a);
  aWs->Take();
  const std::string frame = chatFrom(a, &b, true).json();
  aWs->Deliver(frame);
  // Time moves on between the two, so equal statuses prove that the repeat kept the first expiry
  // instead of starting a new one.
  clock.Advance(10s);
  aWs->Deliver(frame);
  auto statuses = aWs->Take();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], statuses[1]);
  EXPECT_EQ(mail->size(), 1u);
}

// With the mailbox on disk, queued frames are written by the blocking work
// runner while the sender's reading goes on: frames read during a write wait
// on the device's lane and go to disk together, statuses come in the order
// the frames were read, and a message that is not a queued frame waits for
// them with reading held. Without a folder nothing is handed off.
TEST_F(DispatchTest, QueuedFramesOnDiskAreWrittenBehindTheReader) {
  // The runner only collects jobs, so the test can look at the state between reading and writing.
  std::vector<std::function<void()>> jobs;
  auto runner = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };
  srv->setDiskWork(runner);
  Device a, b;
  auto [aWs, af] = join(a);
  auto [bWs, bf] = join(b);
  aWs->Take();
  aWs->Deliver(chatFrom(a, &b, true).json());
  EXPECT_TRUE(jobs.empty()) << "memory mailbox: written at once";
  EXPECT_EQ(aWs->Take().size(), 1u);

  const testutil::TempDir queueRoot("vinu-dispatch-");
  ASSERT_FALSE(queueRoot.path().empty());
  // A server built with a queue folder has its mailbox on disk. The runner has to be set again and
  // both devices join again, since build() makes a new server.
  queueDir = queueRoot / "queue";
  build();
  srv->setDiskWork(runner);
  auto [cWs, cf] = join(a);
  auto [dWs, df] = join(b);
  cWs->Take();
  dWs->Take();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto c = chatFrom(a, &b, true);
    c.msgId = "123e4567-e89b-12d3-a456-42661417400" + std::to_string(i);
    c.sign(a);
    ids.push_back(c.msgId);
    cWs->Deliver(c.json());
  }
  // The first frame found the lane idle and started the job; the other two found it busy and
  // joined the waiting list.
  ASSERT_EQ(jobs.size(), 1u) << "one writer for the lane";
  EXPECT_EQ(cWs->holds.load(), 0) << "reading goes on while frames wait for the disk";
  auto direct = chatFrom(a, &b);
  direct.data = "direct";
  direct.sign(a);
  cWs->Deliver(direct.json());
  EXPECT_EQ(cWs->holds.load(), 1) << "a direct frame must not overtake the queued ones";
  EXPECT_TRUE(cWs->Take().empty()) << "no status before the records are written";
  EXPECT_TRUE(dWs->Take().empty());
  EXPECT_EQ(mail->size(), 0u);

  // The first pass writes all three frames together. The second finds the lane empty, dispatches
  // the direct frame that was held back and then lets reading go on.
  jobs[0]();
  EXPECT_EQ(mail->size(), 3u);
  EXPECT_EQ(cWs->resumes.load(), 1);
  auto statuses = cWs->Take();
  ASSERT_EQ(statuses.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(statuses[i].find(R"("accepted":true)"), std::string::npos);
    EXPECT_NE(statuses[i].find(ids[i]), std::string::npos) << "statuses in the order the frames came";
  }
  auto delivered = dWs->Take();
  // The second and third queued frames stay in the mailbox, because the first has not been
  // acknowledged and they share its sender.
  ASSERT_EQ(delivered.size(), 2u) << "the first queued frame (one in flight per sender), then the direct one";
  EXPECT_NE(delivered[0].find(ids[0]), std::string::npos);
  EXPECT_EQ(delivered[1], direct.json());
  EXPECT_EQ(jobs.size(), 1u);

  // A lane that fills up holds reading until its writer takes the frames.
  for (int i = 0; i < 32; ++i) {
    auto c = chatFrom(a, &b, true);
    // Counting from 10 to 41 keeps two digits, so every id has the full UUID length.
    c.msgId = "223e4567-e89b-12d3-a456-4266141740" + std::to_string(10 + i);
    c.sign(a);
    cWs->Deliver(c.json());
  }
  // The first job cleared busy when it ended, so the first of these 32 frames starts a second one.
  ASSERT_EQ(jobs.size(), 2u);
  // The earlier hold was for the direct frame; this one comes with the 32nd waiting frame, which
  // reaches kQueuedAhead.
  EXPECT_EQ(cWs->holds.load(), 2);
  jobs[1]();
  EXPECT_EQ(cWs->resumes.load(), 2);
  EXPECT_EQ(cWs->Take().size(), 32u);
  // The three records from before are still unacknowledged, so 3 + 32 = 35.
  EXPECT_EQ(mail->size(), 35u);

  // A queue reset of the recipient while a frame waits on the lane sweeps the
  // mailbox first; the frame must not come back after it.
  auto late = chatFrom(a, &b, true);
  late.msgId = "323e4567-e89b-12d3-a456-426614174000";
  late.sign(a);
  cWs->Deliver(late.json());
  ASSERT_EQ(jobs.size(), 3u);
  // Sweeps the mailbox after the frame was read but before its job runs. The older read mark from
  // beginRead() is what tells putMany that the frame came first.
  mail->revoke(b.keyText);
  jobs[2]();
  auto lateStatus = cWs->Take();
  ASSERT_EQ(lateStatus.size(), 1u);
  // The sender still gets an accepted status, although nothing is kept.
  EXPECT_NE(lateStatus[0].find(R"("accepted":true)"), std::string::npos);
  EXPECT_EQ(mail->size(), 0u);
}

// Covers both sides of the check in handleChat: first a revoked recipient, then a revoked sender.
TEST_F(DispatchTest, RevokedPartiesGetNoStatus) {
  Device a, b, c;
  auto [aWs, af] = join(a);
  aWs->Take();
  h->markRevoked(b.keyText);
  aWs->Deliver(chatFrom(a, &b, true).json());
  EXPECT_TRUE(aWs->Take().empty());
  auto [cWs, cf] = join(c);
  // Marked after joining, so the connection is already up when its frame is refused.
  h->markRevoked(c.keyText);
  cWs->Deliver(chatFrom(c, &a, true).json());
  EXPECT_TRUE(cWs->Take().empty());
  EXPECT_EQ(mail->size(), 0u);
}

// Three frames wait for a device that is not connected, two of them from the same sender. They
// must come out one per sender, with the next released by an acknowledgement.
TEST_F(DispatchTest, PacedDeliveryAndAcknowledgement) {
  Device a, b, r;
  auto [aWs, af] = join(a);
  auto [bWs, bf] = join(b);
  aWs->Take();
  bWs->Take();
  auto a1 = chatFrom(a, &r, true), a2 = chatFrom(a, &r, true), b1 = chatFrom(b, &r, true);
  // Both frames start out identical and would be stored once, so the second gets its own id and a
  // new signature.
  a2.msgId = "223e4567-e89b-12d3-a456-426614174000";
  a2.sign(a);
  aWs->Deliver(a1.json());
  aWs->Deliver(a2.json());
  bWs->Deliver(b1.json());
  ASSERT_EQ(mail->size(), 3u);

  auto queueId = [](const std::string& frame) { return field(frame, "queue_id"); };
  auto [rWs, rf] = join(r);
  ASSERT_EQ(rf.size(), 3u);  // OK, then A1 and B1
  EXPECT_EQ(field(rf[1], "type"), "CHAT_MESSAGE");
  const std::string idA1 = queueId(rf[1]);
  // The id is derived from the sender, the recipient and the frame as it was sent, not from the
  // form it is delivered in.
  EXPECT_EQ(idA1, QueueID(a.keyText, r.keyText, a1.json()));
  EXPECT_EQ(queueId(rf[2]), QueueID(b.keyText, r.keyText, b1.json()));
  // The delivery form: keys in byte order, numbers as doubles, queue_id added.
  auto obj = json::ParseObject(rf[1]).value();
  // Without the added member, both sides go through the same parser and writer, so differences in
  // spacing or key order do not matter.
  obj.erase("queue_id");
  EXPECT_EQ(json::Serialize(obj), json::Serialize(json::Parse(a1.json()).value()));

  // Reconnecting without acknowledging brings the same frames again.
  auto [rWs2, rf2] = join(r);
  ASSERT_EQ(rf2.size(), 3u);
  EXPECT_EQ(queueId(rf2[1]), idA1);

  rWs2->Deliver(R"({"type":"QUEUE_ACK","queue_id":")" + idA1 + R"("})");
  auto next = rWs2->Take();
  // The acknowledgement frees one sender's slot and brings that sender's next frame. The other
  // sender's frame is still in flight and is not repeated.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(queueId(next[0]), QueueID(a.keyText, r.keyText, a2.json()));
  EXPECT_EQ(mail->size(), 2u);
  // An id not in flight for this connection does nothing.
  rWs2->Deliver(R"({"type":"QUEUE_ACK","queue_id":")" + std::string(64, '0') + R"("})");
  EXPECT_TRUE(rWs2->Take().empty());
  EXPECT_EQ(mail->size(), 2u);
}

// Both recipients are connected; the second argument of join() decides how a queued frame reaches
// them. The plain device gets the raw bytes at once, the aware one a mailbox copy with its id.
TEST_F(DispatchTest, QueueAwarenessDecidesDelivery) {
  Device a, plain, aware;
  auto [aWs, af] = join(a);
  auto [pWs, pf] = join(plain, false);
  auto [qWs, qf] = join(aware, true);
  aWs->Take();
  pWs->Take();
  const std::string toPlain = chatFrom(a, &plain, true).json();
  aWs->Deliver(toPlain);
  EXPECT_EQ(pWs->Take(), std::vector<std::string>{toPlain});  // raw, no queue_id
  aWs->Deliver(chatFrom(a, &aware, true).json());
  auto got = qWs->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(field(got[0], "queue_id").size(), 64u);
  // A later connection of the plain device gets nothing from the mailbox.
  auto [pWs2, pf2] = join(plain, false);
  // The one frame is the handshake answer.
  EXPECT_EQ(pf2.size(), 1u);
}

TEST_F(DispatchTest, QueueResetErasesBothDirections) {
  Device a, b;
  auto [aWs, af] = join(a);
  aWs->Take();
  aWs->Deliver(chatFrom(a, &b, true).json());
  auto [bWs, bf] = join(b);
  bWs->Deliver(chatFrom(b, &a, true).json());
  ASSERT_EQ(mail->size(), 2u);
  // The third argument asks for the reset. One record is addressed to this device and one comes
  // from it, and both must go.
  auto [aWs2, af2] = join(a, true, true);
  ASSERT_GE(af2.size(), 1u);
  EXPECT_EQ(field(af2[0], "type"), "HANDSHAKE_OK");
  // No chat follows the handshake answer, so the reset took effect before the mailbox was drained.
  EXPECT_EQ(af2.size(), 1u);
  EXPECT_EQ(mail->size(), 0u);
}

// Tries the two limits apart: first the number of frames for one recipient, then the bytes of the
// whole mailbox.
TEST_F(DispatchTest, LimitsRefuseWithQueueFull) {
  limits.maxPerRecipient = 3;
  limits.maxBytes = 4000;
  build();
  Device a, b, c;
  auto [aWs, af] = join(a);
  aWs->Take();
  for (int i = 0; i < 4; ++i) {
    auto chat = chatFrom(a, &b, true);
    // The loop replaces the first character of the id, so the fourth frame, the refused one, has
    // an id beginning with 323e.
    chat.msgId[0] = static_cast<char>('0' + i);
    chat.sign(a);
    aWs->Deliver(chat.json());
  }
  auto statuses = aWs->Take();
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_NE(statuses[2].find(R"("accepted":true)"), std::string::npos);
  EXPECT_EQ(statuses[3], R"({"accepted":false,"msg_id":"323e4567-e89b-12d3-a456-426614174000","reason":"queue_full",)"
                         R"("recipient_pubkey":")" + b.keyText + R"(","type":"QUEUE_STATUS"})");
  // Another recipient still fits, up to the byte limit exactly.
  auto big = chatFrom(a, &c, true);
  big.data = "";
  const std::size_t base = big.json().size();
  // Fills the mailbox to its last byte: the data takes what remains of 4000 after the stored
  // frames and this frame's own size without data.
  big.data = std::string(4000 - mail->bytes() - base, 'x');
  big.sign(a);
  ASSERT_EQ(mail->bytes() + big.json().size(), 4000u);
  aWs->Deliver(big.json());
  EXPECT_NE(aWs->Take()[0].find(R"("accepted":true)"), std::string::npos);
  auto over = chatFrom(a, &c, true);
  // A different id makes this a new frame and not a repeat. Its recipient has one frame of the
  // three allowed, so the refusal can come from the byte limit alone.
  over.msgId[1] = 'f';
  over.sign(a);
  aWs->Deliver(over.json());
  EXPECT_NE(aWs->Take()[0].find(R"("reason":"queue_full")"), std::string::npos);
}

}  // namespace
}  // namespace vinu::messenger
