#include "messenger/server_fixture_test_util.h"

namespace vinu::messenger {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ServerTest = ServerFixture;

TEST_F(ServerTest, ChallengeCarriesSettingsInOrder) {
  auto [ws, challenge] = open();
  const std::string nonce = field(challenge, "nonce");
  EXPECT_EQ(Base64Decode(nonce)->size(), 32u);
  EXPECT_EQ(challenge, R"({"queue_reset":true,"type":"HANDSHAKE_CHALLENGE","challenge":")" + nonce +
                           R"(","nonce":")" + nonce + R"(","ttl_timestamp":1800000030,"server_mode":"HEAVY",)"
                           R"("protocol_version":1,"ws_read_limit":65536,"pad_target_text":4096})");
  // Until the device proved its key it may send only what a response needs.
  EXPECT_EQ(ws->readLimit, 4096u);
  EXPECT_EQ(ws->readTimeout, 32s);

  build({{"SERVER_MODE", "light"}, {"WS_READ_LIMIT_LIGHT", "1000"}, {"WS_READ_LIMIT_HEAVY", "5"}});
  auto [lightWs, light] = open();
  EXPECT_NE(light.find(R"("server_mode":"LIGHT","protocol_version":1,"ws_read_limit":1000,)"
                       R"("pad_target_text":16384,"pad_target_media":3145728})"),
            std::string::npos)
      << light;
  EXPECT_EQ(lightWs->readLimit, 1000u) << "a smaller read limit holds for the handshake too";
}

TEST_F(ServerTest, AttachedDeviceGetsTheFullReadLimit) {
  Device d;
  auto [ws, frames] = join(d);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(ws->readLimit, 65536u);
}

// Upgraded connections that have not finished their handshake are capped; a
// place is freed by an answer (accepted or refused) or by the connection's end.
TEST_F(ServerTest, PendingHandshakesAreCapped) {
  build({{"HANDSHAKE_PENDING_LIMIT", "2"}});
  auto [first, c1] = open();
  auto [second, c2] = open();
  EXPECT_EQ(srv->handshaking(), 2u);
  auto refused = std::make_shared<FakeWebSocket>();
  srv->serveWS({}, refused);
  EXPECT_TRUE(refused->dropped());
  EXPECT_TRUE(refused->Take().empty()) << "no challenge for a refused connection";

  first->End();
  EXPECT_EQ(srv->handshaking(), 1u);
  second->Deliver("{");  // a refused answer frees its place as well
  EXPECT_EQ(srv->handshaking(), 0u);
  Device d;
  auto [ws, frames] = join(d);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(srv->handshaking(), 0u);
  ws->End();
  EXPECT_EQ(srv->handshaking(), 0u) << "an attached device's end frees nothing twice";
}

TEST_F(ServerTest, AcceptsASignedResponse) {
  Device d;
  auto [ws, frames] = join(d);
  ASSERT_EQ(frames.size(), 1u);
  const std::string token = field(frames[0], "session_token");
  EXPECT_EQ(Base64Decode(token)->size(), 32u);
  EXPECT_EQ(frames[0], R"({"queue_reset":false,"offline_queue":true,"queue_ttl_seconds":86400,"type":"HANDSHAKE_OK",)"
                       R"("session_token":")" + token + R"(","server_time":1800000000,"server_mode":"HEAVY"})");
  EXPECT_EQ(h->lookupSession(token), d.keyText);
  EXPECT_EQ(ws->readTimeout, 60s);
  EXPECT_EQ(ws->pingInterval, 20s);
  EXPECT_FALSE(ws->closed());
  EXPECT_EQ(h->pendingCount(), 0u);
}

TEST_F(ServerTest, RefusesBadResponsesWith4001) {
  Device d, stranger;
  using Mutate = std::function<std::string(ServerTest&, const std::string& challenge)>;
  struct Case {
    const char* name;
    Mutate make;
  } cases[] = {
      {"malformed json", [&](ServerTest&, const std::string&) { return std::string("{"); }},
      {"trailing data", [&](ServerTest& t, const std::string& c) { return t.signedResponse(d, c).json() + "x"; }},
      {"wrong type", [&](ServerTest& t, const std::string& c) { auto r = t.signedResponse(d, c); r.type = "HELLO"; return r.json(); }},
      {"wrong nonce", [&](ServerTest& t, const std::string& c) { auto r = t.signedResponse(d, c); r.nonce = Base64Encode(std::string(32, 'a')); return r.json(); }},
      {"signed base64 text", [&](ServerTest& t, const std::string& c) {
         auto r = t.signedResponse(d, c);
         auto msg = ToBytes(r.nonce + std::to_string(r.timestamp));
         r.signature = Base64Encode(ed::Sign(d.key.privateKey, msg).value());
         return r.json();
       }},
      {"reset sent, not signed", [&](ServerTest& t, const std::string& c) { auto r = t.signedResponse(d, c); r.queueReset = true; return r.json(); }},
      {"reset signed, not sent", [&](ServerTest& t, const std::string& c) { auto r = t.signedResponse(d, c, kNow, true); r.queueReset = false; return r.json(); }},
      {"31 s behind", [&](ServerTest& t, const std::string& c) { return t.signedResponse(d, c, kNow - 31).json(); }},
      {"31 s ahead", [&](ServerTest& t, const std::string& c) { return t.signedResponse(d, c, kNow + 31).json(); }},
      {"milliseconds", [&](ServerTest& t, const std::string& c) { return t.signedResponse(d, c, kNow * 1000).json(); }},
      {"short key", [&](ServerTest& t, const std::string& c) { auto r = t.signedResponse(d, c); r.keyText = Base64Encode(std::string(31, 'k')); return r.json(); }},
      {"key not base64", [&](ServerTest& t, const std::string& c) { auto r = t.signedResponse(d, c); r.keyText = "!"; return r.json(); }},
      {"short signature", [&](ServerTest& t, const std::string& c) { auto r = t.signedResponse(d, c); r.signature = Base64Encode(std::string(63, 's')); return r.json(); }},
      {"other key's signature", [&](ServerTest& t, const std::string& c) { auto r = t.signedResponse(stranger, c); r.keyText = d.keyText; return r.json(); }},
      {"timestamp as text", [&](ServerTest& t, const std::string& c) {
         auto text = t.signedResponse(d, c).json();
         auto at = text.find("1800000000");
         return text.replace(at, 10, "\"1800000000\"");
       }},
  };
  for (const auto& c : cases) {
    auto [ws, challenge] = open();
    ws->Deliver(c.make(*this, challenge));
    EXPECT_EQ(ws->closeCode, 4001) << c.name;
    EXPECT_EQ(ws->closeReason, "unauthorized") << c.name;
    EXPECT_TRUE(ws->Take().empty()) << c.name;
  }
  EXPECT_EQ(h->clientCount(), 0u);
  EXPECT_EQ(h->pendingCount(), 0u);
}

TEST_F(ServerTest, TimestampWindowIsInclusive) {
  for (std::int64_t ts : {kNow - 30, kNow + 30}) {
    Device d;
    auto [ws, challenge] = open();
    ws->Deliver(signedResponse(d, challenge, ts).json());
    EXPECT_FALSE(ws->closed()) << ts;
  }
}

TEST_F(ServerTest, LateAnswerAndReplayAreRefused) {
  Device d;
  auto [late, lateChallenge] = open();
  clock.Advance(31s);
  late->Deliver(signedResponse(d, lateChallenge, kNow + 31).json());
  EXPECT_EQ(late->closeCode, 4001);

  auto [first, challenge] = open();
  const std::string captured = signedResponse(d, challenge, kNow + 31).json();
  first->Deliver(captured);
  EXPECT_FALSE(first->closed());
  auto [second, other] = open();
  second->Deliver(captured);
  EXPECT_EQ(second->closeCode, 4001);
}

TEST_F(ServerTest, MemberListDecidesAdmission) {
  Device member, outsider;
  build({{"MEMBER_PUBKEYS_B64", " ," + member.keyText + ",bad"}});
  EXPECT_FALSE(join(member).first->closed());
  EXPECT_EQ(join(outsider).first->closeCode, 4001);
  h->addMember(outsider.key.publicKey);
  EXPECT_FALSE(join(outsider).first->closed());

  // Only malformed entries: open enrolment, and revocation is remembered.
  build({{"MEMBER_PUBKEYS_B64", "AAAA, x"}});
  Device a, b;
  EXPECT_FALSE(join(a).first->closed());
  EXPECT_TRUE(h->hasMember(a.keyText));
  h->revokeMember(a.keyText);
  EXPECT_EQ(join(a).first->closeCode, 4001);
  EXPECT_FALSE(join(b).first->closed());
}

TEST_F(ServerTest, NewerConnectionReplacesOlder) {
  Device d, watcher;
  auto [watch, watchFrames] = join(watcher);
  auto [old, oldFrames] = join(d);
  const std::string oldToken = field(oldFrames[0], "session_token");
  EXPECT_EQ(watch->Take(), std::vector<std::string>{EncodeOnlineStatus("ab", d.keyText, true)});

  auto [fresh, freshFrames] = join(d);
  EXPECT_EQ(old->closeCode, 4001);
  EXPECT_EQ(old->closeReason, "replaced");
  EXPECT_FALSE(h->lookupSession(oldToken));
  EXPECT_EQ(h->lookupSession(field(freshFrames[0], "session_token")), d.keyText);
  // The newcomer gets announced once; the replaced connection's end says nothing.
  old->End();
  EXPECT_EQ(watch->Take(), std::vector<std::string>{EncodeOnlineStatus("ab", d.keyText, true)});
  EXPECT_EQ(h->clientCount(), 2u);

  fresh->End();
  EXPECT_EQ(watch->Take(), std::vector<std::string>{EncodeOnlineStatus("ab", d.keyText, false)});
  EXPECT_EQ(h->clientCount(), 1u);
}

TEST_F(ServerTest, SixtyFifthQueuedFrameDropsTheDevice) {
  Device slow, fast;
  auto [slowWs, slowFrames] = join(slow);
  auto [fastWs, fastFrames] = join(fast);
  slowWs->Take();
  for (int i = 0; i < 64; ++i) {
    h->fanout("", "frame " + std::to_string(i));
    fastWs->Take();
  }
  EXPECT_FALSE(slowWs->closed());
  h->fanout("", "frame 64");
  EXPECT_TRUE(slowWs->dropped());
  EXPECT_EQ(fastWs->Take(), std::vector<std::string>{"frame 64"});
  EXPECT_FALSE(h->sendTo(slow.keyText, "after"));
}

TEST_F(ServerTest, FanoutAndSendTo) {
  Device a, b;
  auto [aWs, af] = join(a);
  auto [bWs, bf] = join(b);
  aWs->Take();
  h->fanout(a.keyText, "to others");
  h->fanout("", "to all");
  EXPECT_EQ(aWs->Take(), std::vector<std::string>{"to all"});
  EXPECT_EQ(bWs->Take(), (std::vector<std::string>{"to others", "to all"}));
  EXPECT_TRUE(h->sendTo(b.keyText, "direct"));
  EXPECT_FALSE(h->sendTo("nobody", "direct"));
  EXPECT_EQ(bWs->Take(), std::vector<std::string>{"direct"});
}

TEST_F(ServerTest, PongsAndMessagesMoveTheReadDeadline) {
  Device d;
  auto [ws, frames] = join(d);
  int before = ws->readTimeoutMoves;
  ws->Pong();
  ws->Deliver(R"({"type":"PING_APP"})");
  EXPECT_EQ(ws->readTimeoutMoves, before + 2);
  EXPECT_EQ(ws->readTimeout, 60s);
}

TEST_F(ServerTest, UsedNoncesAreForgottenAfterTheRetention) {
  ASSERT_TRUE(h->consumeNonce("old|1", kNow - 31));
  ASSERT_TRUE(h->consumeNonce("edge|1", kNow - 30));
  ASSERT_TRUE(h->consumeNonce("future|1", kNow + 100));
  EXPECT_FALSE(h->consumeNonce("old|1", kNow - 31));
  h->gc();
  EXPECT_EQ(h->nonceCount(), 2u);
  clock.Advance(131s);
  h->gc();
  EXPECT_EQ(h->nonceCount(), 0u);
  EXPECT_TRUE(h->consumeNonce("old|1", kNow - 31));
}

TEST_F(ServerTest, SilentDeviceLosesItsChallenge) {
  auto [ws, challenge] = open();
  EXPECT_EQ(h->pendingCount(), 1u);
  ws->End();
  EXPECT_EQ(h->pendingCount(), 0u);
}

}  // namespace
}  // namespace vinu::messenger
