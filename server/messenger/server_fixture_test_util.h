// A messenger server on fake connections with a manual clock, for tests of the
// handshake, dispatch and mailbox without sockets.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "messenger/call_frames.h"
#include "messenger/fake_websocket_test_util.h"
#include "messenger/handshake.h"
#include "messenger/mailbox.h"
#include "messenger/server.h"

namespace vinu::messenger::testing {

using namespace std::chrono_literals;
namespace ed = crypto::ed25519;

constexpr std::int64_t kNow = 1'800'000'000;
// The room's call access key unless a test sets another.
inline const Bytes kCallKey(32, 0x42);

struct Device {
  ed::KeyPair key = ed::Generate();
  std::string keyText = Base64Encode(key.publicKey);
};

struct Response {
  std::string type = "HANDSHAKE_RESPONSE";
  std::string keyText;
  std::string nonce;
  std::int64_t timestamp = kNow;
  std::string signature;
  bool queueReset = false;
  bool offlineQueue = true;

  std::string json() const {
    json::Writer w;
    w.BeginObject().Member("type", type).Member("client_public_key", keyText).Member("nonce", nonce)
        .Key("timestamp").Int(timestamp).Member("signature", signature).Member("queue_reset", queueReset)
        .Member("offline_queue", offlineQueue).EndObject();
    return w.Take();
  }
};

inline std::string field(const std::string& frame, std::string_view key) {
  auto obj = json::ParseObject(frame).value();
  return std::string(obj.at(key).as_string());
}

class ServerFixture : public ::testing::Test {
 public:
  void build(std::map<std::string, std::string, std::less<>> vars = {}) {
    for (auto& ws : opened_) ws->End();  // connections never outlive their server
    opened_.clear();
    vars.try_emplace("ROOM_HASH", "ab");
    vars.try_emplace("CALLS_ACCESS_KEY_B64", Base64Encode(kCallKey));
    env_ = vars;
    st = LoadSettings([this](std::string_view n) -> std::optional<std::string> {
           auto it = env_.find(n);
           if (it == env_.end()) return std::nullopt;
           return it->second;
         }).value();
    h = std::make_unique<hub>(hubConfig{st.mode, st.admin, st.members, st.readLimit, st.handshakeTTLSec}, clock);
    mail = std::make_unique<mailbox>(clock, limits);
    if (!queueDir.empty()) {
      EXPECT_TRUE(mail->open(queueDir));
    }
    h->setMail(mail.get());
    srv = std::make_unique<server>(st, *h, *mail, clock);
  }
  void SetUp() override { build(); }
  void TearDown() override {
    for (auto& ws : opened_) ws->End();
  }

  // Opens a connection and returns it with its challenge frame.
  std::pair<std::shared_ptr<FakeWebSocket>, std::string> open() {
    auto ws = std::make_shared<FakeWebSocket>();
    opened_.push_back(ws);
    srv->serveWS({}, ws);
    auto frames = ws->Take();
    EXPECT_EQ(frames.size(), 1u);
    return {ws, frames.empty() ? "" : frames[0]};
  }

  Response signedResponse(const Device& d, const std::string& challenge, std::int64_t ts = kNow,
                          bool reset = false) {
    Response r;
    r.keyText = d.keyText;
    r.nonce = field(challenge, "nonce");
    r.timestamp = ts;
    r.queueReset = reset;
    auto nonce = Base64Decode(r.nonce).value();
    r.signature = Base64Encode(ed::Sign(d.key.privateKey, SignedMessage(nonce, ts, reset)).value());
    return r;
  }

  // Connects a device all the way; returns its connection and the frames after the challenge.
  std::pair<std::shared_ptr<FakeWebSocket>, std::vector<std::string>> join(const Device& d, bool queueAware = true,
                                                                          bool reset = false) {
    auto [ws, challenge] = open();
    auto r = signedResponse(d, challenge, clock.UnixSeconds(), reset);
    r.offlineQueue = queueAware;
    ws->Deliver(r.json());
    return {ws, ws->Take()};
  }

  // The handshake response with its call proof, both made at `ts` (now by
  // default); `proofKey` and `inbox` spoil or extend it.
  std::string callResponse(const Device& d, const std::string& challenge, const Bytes& proofKey = kCallKey,
                           std::optional<std::int64_t> ts = std::nullopt, bool inbox = false) {
    Response r = signedResponse(d, challenge, ts.value_or(clock.UnixSeconds()));
    const std::string proof =
        Base64Encode(crypto::HmacSha256(proofKey, AsBytes(callProofText(r.nonce, r.timestamp, r.keyText))));
    std::string text = r.json();
    text.pop_back();
    return text + R"(,"call_proof":")" + proof + R"(","inbox_updates":)" + (inbox ? "true" : "false") + "}";
  }

  std::pair<std::shared_ptr<FakeWebSocket>, std::string> openCall() {
    auto ws = std::make_shared<FakeWebSocket>();
    opened_.push_back(ws);
    srv->serveCalls({}, ws);
    auto frames = ws->Take();
    EXPECT_EQ(frames.size(), 1u);
    return {ws, frames.empty() ? "" : frames[0]};
  }

  // A device on the call channel; the frames it got after its challenge.
  std::pair<std::shared_ptr<FakeWebSocket>, std::vector<std::string>> call(const Device& d, bool inbox = false) {
    auto [ws, challenge] = openCall();
    ws->Deliver(callResponse(d, challenge, kCallKey, std::nullopt, inbox));
    return {ws, ws->Take()};
  }

  std::string queueDir;
  mailboxLimits limits;
  std::map<std::string, std::string, std::less<>> env_;
  std::vector<std::shared_ptr<FakeWebSocket>> opened_;
  ManualClock clock = ManualClock::AtUnix(kNow);
  settings st;
  std::unique_ptr<mailbox> mail;
  std::unique_ptr<hub> h;
  std::unique_ptr<server> srv;
};

}  // namespace vinu::messenger::testing
