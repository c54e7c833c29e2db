#include <filesystem>

#include "core/json_writer.h"
#include "core/test_temp_dir.h"
#include "messenger/access.h"
#include "messenger/call_frames.h"
#include "messenger/server_fixture_test_util.h"

namespace vinu::messenger {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const std::string kRoom = "ab";

class CallChannelTest : public ServerFixture {
 public:
  std::string hello(const Device& d, std::int64_t ts, const std::string& dh = Base64Encode(Bytes(32, 7)),
                    std::string_view tsText = {}, const std::string& pub = {}) {
    const std::string who = pub.empty() ? d.keyText : pub;
    const std::string sig =
        Base64Encode(ed::Sign(d.key.privateKey, AsBytes(callHelloText(kRoom, who, dh, ts))).value());
    const std::string t = tsText.empty() ? std::to_string(ts) : std::string(tsText);
    return R"({"type":"CALL_HELLO","extra":1,"pub":")" + who + R"(","dh":")" + dh + R"(","timestamp":)" + t +
           R"(,"signature":")" + sig + R"("})";
  }

  // A signed packet; `spoil` changes the object after signing.
  std::string packet(const Device& from, const std::string& to, std::int64_t ts,
                     const std::function<void(boost::json::object&)>& spoil = {}) {
    boost::json::object p{{"type", "CALL_PACKET"}, {"room", kRoom},   {"sender", from.keyText},
                          {"recipient", to},       {"sender_dh", "sd"}, {"recipient_dh", "rd"},
                          {"timestamp", ts},       {"nonce", "n1"},     {"ciphertext", "c1"},
                          {"mac", "m1"},           {"extra", "kept"}};
    const std::string text = callPacketText(p).value();
    p["signature"] = Base64Encode(ed::Sign(from.key.privateKey, AsBytes(text)).value());
    if (spoil) spoil(p);
    return json::Serialize(p);
  }
};

TEST_F(CallChannelTest, AdmitsAProvenDevice) {
  Device d;
  auto [ws, challenge] = openCall();
  EXPECT_EQ(ws->readLimit, 4096u) << "until the device proved its key";
  ws->Deliver(callResponse(d, challenge));
  auto frames = ws->Take();
  ASSERT_EQ(frames.size(), 1u);
  const std::string token = field(frames[0], "session_token");
  EXPECT_EQ(frames[0], R"({"inbox_updates":true,"server_mode":"HEAVY","server_time":1800000000,"session_token":")" +
                           token + R"(","type":"HANDSHAKE_OK"})");
  EXPECT_EQ(h->lookupCallSession(token), d.keyText);
  EXPECT_EQ(h->lookupSession(token), std::nullopt) << "never a chat session";
  EXPECT_EQ(h->clientCount(), 0u);
  EXPECT_EQ(ws->readLimit, 32768u);
  EXPECT_EQ(ws->readTimeout, 60s);
  EXPECT_EQ(ws->pingInterval, 20s);

  ws->End();
  EXPECT_EQ(h->lookupCallSession(token), std::nullopt) << "the token dies with its connection";
}

TEST_F(CallChannelTest, RefusedAdmissionsCloseSilently) {
  Device d;
  struct row {
    const char* name;
    std::function<std::string(CallChannelTest&, const std::string& challenge)> make;
    std::optional<std::string> callKey;  // the variable's value for this row
  };
  const std::vector<row> rows = {
      {"other key", [&](CallChannelTest& t, const std::string& c) { return t.callResponse(d, c, Bytes(32, 1)); }, {}},
      {"proof 91 s old", [&](CallChannelTest& t, const std::string& c) {
         const std::int64_t made = t.clock.UnixSeconds();
         t.clock.Advance(91s);
         return t.callResponse(d, c, kCallKey, made);
       }, {}},
      {"proof of 31 bytes", [&](CallChannelTest& t, const std::string& c) {
         auto text = t.callResponse(d, c);
         const auto at = text.find("call_proof\":\"") + 13;
         return text.replace(at, 44, Base64Encode(Bytes(31, 1)));
       }, {}},
      {"no proof", [&](CallChannelTest& t, const std::string& c) { return t.signedResponse(d, c).json(); }, {}},
      {"chat handshake signature spoiled", [&](CallChannelTest& t, const std::string& c) {
         auto text = t.callResponse(d, c);
         const auto at = text.find("signature\":\"") + 12;
         text[at] = text[at] == 'A' ? 'B' : 'A';
         return text;
       }, {}},
      {"no call key set", [&](CallChannelTest& t, const std::string& c) { return t.callResponse(d, c); }, ""},
      {"call key of 31 bytes", [&](CallChannelTest& t, const std::string& c) { return t.callResponse(d, c); },
       Base64Encode(Bytes(31, 0x42))},
  };
  for (const auto& r : rows) {
    build({{"CALLS_ACCESS_KEY_B64", r.callKey.value_or(Base64Encode(kCallKey))}, {"HANDSHAKE_TTL_SEC", "120"}});
    auto [ws, challenge] = openCall();
    ws->Deliver(r.make(*this, challenge));
    EXPECT_TRUE(ws->Take().empty()) << r.name;
    EXPECT_TRUE(ws->dropped()) << r.name << ": closed without a close frame";
    EXPECT_EQ(h->callCount(), 0u) << r.name;
    EXPECT_EQ(h->pendingCount(), 0u) << r.name;
  }
  // The proof's own window is 90 s, whatever the handshake allows.
  build({{"CALLS_ACCESS_KEY_B64", Base64Encode(kCallKey)}, {"HANDSHAKE_TTL_SEC", "120"}});
  auto [ws, challenge] = openCall();
  const std::int64_t made = clock.UnixSeconds();
  clock.Advance(90s);
  ws->Deliver(callResponse(d, challenge, kCallKey, made));
  ASSERT_EQ(ws->Take().size(), 1u) << "90 s is still inside";
}

TEST_F(CallChannelTest, AccessStoreNeverEnrolsOnTheCallChannel) {
  testutil::TempDir tmp;
  auto store = openAccess(tmp / "state.json", "ab", "", 0, clock).value();
  h->setAccess(store.get());
  Device stranger, known;
  EXPECT_TRUE(call(stranger).second.empty()) << "unknown to the store: refused, not enrolled";
  EXPECT_TRUE(store->snapshot().devices.empty());
  ASSERT_EQ(join(known).second.size(), 1u) << "the chat channel enrols it";
  EXPECT_EQ(call(known).second.size(), 1u);
  h->setAccess(nullptr);
}

TEST_F(CallChannelTest, ThirtyTwoDevicesAtMost) {
  std::vector<Device> devices(33);
  std::vector<std::shared_ptr<FakeWebSocket>> conns;
  for (int i = 0; i < 32; ++i) {
    auto [ws, frames] = call(devices[i]);
    ASSERT_EQ(frames.size(), 1u) << i;
    conns.push_back(ws);
  }
  auto [refused, none] = call(devices[32]);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(refused->dropped());
  auto [again, ok] = call(devices[5]);
  EXPECT_EQ(ok.size(), 1u) << "a device already present may come back";
  EXPECT_TRUE(conns[5]->dropped());
  EXPECT_EQ(h->callCount(), 32u);
}

TEST_F(CallChannelTest, HellosReachLaterDevicesAndReconnectingForgetsThem) {
  Device a, b, c;
  auto [wa, fa] = call(a);
  auto [wb, fb] = call(b);
  wa->Deliver(hello(a, kNow));
  auto atB = wb->Take();
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0], R"({"dh":")" + Base64Encode(Bytes(32, 7)) + R"(","pub":")" + a.keyText +
                        R"(","signature":")" + field(hello(a, kNow), "signature") +
                        R"(","timestamp":1800000000,"type":"CALL_HELLO"})")
      << "exactly five keys, the extra one dropped";
  EXPECT_TRUE(wa->Take().empty()) << "not back to the sender";

  auto [wc, fc] = call(c);
  ASSERT_EQ(fc.size(), 2u);
  EXPECT_EQ(field(fc[0], "type"), "HANDSHAKE_OK");
  EXPECT_EQ(fc[1], atB[0]) << "the stored hello right after the acceptance";

  // a comes back: the old socket closes, nobody hears CALL_LEFT, and its hello
  // is gone until it sends a new one.
  auto [wa2, fa2] = call(a);
  EXPECT_TRUE(wa->dropped());
  wa->End();
  EXPECT_TRUE(wb->Take().empty());
  EXPECT_TRUE(wc->Take().empty());
  Device d;
  auto [wd, fd] = call(d);
  EXPECT_EQ(fd.size(), 1u) << "no hello of a";

  // Leaving: everyone else hears of it.
  wb->End();
  EXPECT_EQ(wc->Take(), std::vector<std::string>{R"({"pub":")" + b.keyText + R"(","type":"CALL_LEFT"})"});
  EXPECT_EQ(wa2->Take().size(), 1u);
}

TEST_F(CallChannelTest, HelloChecks) {
  Device a, b, other;
  auto [wa, fa] = call(a);
  auto [wb, fb] = call(b);
  struct row {
    const char* name;
    std::string frame;
    bool forwarded;
  };
  const std::vector<row> rows = {
      {"another device's key", hello(a, kNow, Base64Encode(Bytes(32, 7)), {}, other.keyText), false},
      {"dh of 31 bytes", hello(a, kNow, Base64Encode(Bytes(31, 7))), false},
      {"timestamp 1.5", hello(a, 1, Base64Encode(Bytes(32, 7)), "1.5"), false},
      {"91 s ahead", hello(a, kNow + 91), false},
      {"signed by another key", [&] {
         auto f = hello(other, kNow);
         return f.replace(f.find(other.keyText), other.keyText.size(), a.keyText);
       }(), false},
      {"61 s behind", hello(a, kNow - 61), true},
      {"90 s ahead", hello(a, kNow + 90), true},
      {"integral fraction", hello(a, kNow, Base64Encode(Bytes(32, 7)), "1800000000.0"), true},
  };
  for (const auto& r : rows) {
    wa->Deliver(r.frame);
    EXPECT_EQ(wb->Take().size(), r.forwarded ? 1u : 0u) << r.name;
    EXPECT_FALSE(wa->closed()) << r.name;
  }
}

TEST_F(CallChannelTest, PacketsReachTheirRecipientByteForByte) {
  Device a, b, c, stranger;
  auto [wa, fa] = call(a);
  auto [wb, fb] = call(b);
  auto [wc, fc] = call(c);
  const std::string good = packet(a, b.keyText, kNow);
  wa->Deliver(good);
  EXPECT_EQ(wb->Take(), std::vector<std::string>{good});
  EXPECT_TRUE(wc->Take().empty());

  struct row {
    const char* name;
    std::string frame;
  };
  const std::vector<row> dropped = {
      {"room in other case", packet(a, b.keyText, kNow, [](auto& p) { p["room"] = "AB"; })},
      {"line feed in ciphertext", [&] {
         boost::json::object p{{"type", "CALL_PACKET"}, {"room", kRoom}, {"sender", a.keyText},
                               {"recipient", b.keyText}, {"sender_dh", "sd"}, {"recipient_dh", "rd"},
                               {"timestamp", kNow}, {"nonce", "n"}, {"ciphertext", "c\nd"}, {"mac", "m"}};
         // Signed over the ten lines as they would join: the line feed is refused, not the signature.
         const std::string text = "VINU call packet v2\nab\n" + a.keyText + "\n" + b.keyText +
                                  "\nsd\nrd\n1800000000\nn\nc\nd\nm";
         p["signature"] = Base64Encode(ed::Sign(a.key.privateKey, AsBytes(text)).value());
         return json::Serialize(p);
       }()},
      {"61 s behind", packet(a, b.keyText, kNow - 61)},
      {"to itself", packet(a, a.keyText, kNow)},
      {"sender of another device", packet(a, b.keyText, kNow, [&](auto& p) { p["sender"] = c.keyText; })},
      {"signature spoiled", packet(a, b.keyText, kNow, [](auto& p) { p["mac"] = "m2"; })},
      {"mac missing", packet(a, b.keyText, kNow, [](auto& p) { p.erase("mac"); })},
      {"nonce a number", packet(a, b.keyText, kNow, [](auto& p) { p["nonce"] = 5; })},
      {"to a device not on the channel", packet(a, stranger.keyText, kNow)},
      {"not JSON", "{\"type\":\"CALL_PACKET\""},
      {"other type", R"({"type":"CHAT_MESSAGE"})"},
  };
  for (const auto& r : dropped) {
    wa->Deliver(r.frame);
    EXPECT_TRUE(wb->Take().empty()) << r.name;
    EXPECT_TRUE(wc->Take().empty()) << r.name;
    EXPECT_FALSE(wa->closed()) << r.name;
  }
  wa->Deliver(packet(a, b.keyText, kNow + 60));
  EXPECT_EQ(wb->Take().size(), 1u) << "60 s is inside";
}

TEST_F(CallChannelTest, SixtyFifthFrameInOneSecondCloses) {
  Device a, b;
  auto [wa, fa] = call(a);
  auto [wb, fb] = call(b);
  for (int i = 0; i < 64; ++i) wa->Deliver(packet(a, b.keyText, kNow));
  EXPECT_EQ(wb->Take().size(), 64u);
  EXPECT_FALSE(wa->closed());
  clock.Advance(1s);
  for (int i = 0; i < 64; ++i) wa->Deliver("junk");  // every frame counts, relayed or not
  EXPECT_FALSE(wa->closed()) << "a new second, a new count";
  wa->Deliver(packet(a, b.keyText, kNow + 1));
  EXPECT_TRUE(wa->dropped());
  EXPECT_TRUE(wb->Take().empty());
}

TEST_F(CallChannelTest, RevocationCutsTheCallConnection) {
  Device a, b;
  auto [wa, fa] = call(a);
  auto [wb, fb] = call(b);
  wa->Deliver(hello(a, kNow));
  wb->Take();
  const std::string token = field(fa[0], "session_token");
  EXPECT_EQ(h->revokeMember(a.keyText), nullptr) << "no chat connection to hand back";
  EXPECT_TRUE(wa->dropped());
  EXPECT_EQ(h->lookupCallSession(token), std::nullopt);
  EXPECT_EQ(wb->Take(), std::vector<std::string>{R"({"pub":")" + a.keyText + R"(","type":"CALL_LEFT"})"});
  wa->End();
  EXPECT_TRUE(wb->Take().empty()) << "announced once";
  Device c;
  EXPECT_EQ(call(c).second.size(), 1u) << "the revoked device's hello is gone";
  EXPECT_TRUE(call(a).second.empty()) << "and it cannot come back";
}

TEST_F(CallChannelTest, DeviceThatLostMembershipIsClosedAtItsNextFrame) {
  Device a, b;
  auto [wa, fa] = call(a);
  auto [wb, fb] = call(b);
  h->markRevoked(a.keyText);  // what loading a revocation does, without the hub's clean-up
  wa->Deliver(packet(a, b.keyText, kNow));
  EXPECT_TRUE(wa->dropped());
  EXPECT_TRUE(wb->Take().empty());
}

}  // namespace
}  // namespace vinu::messenger
