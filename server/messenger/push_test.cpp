// Inbox status and push notifications: the rules on fake connections with a
// recording sender, then the requests themselves against real HTTPS push
// services on loopback with their own certificates.
#include "messenger/push_sender.h"

#include "core/http/testing/harness.h"
#include "core/http/testing/recording_server.h"
#include "core/http/testing/test_cert.h"
#include "messenger/server_fixture_test_util.h"

namespace vinu::messenger {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using http::testing::Behaviour;
using http::testing::Eventually;
using http::testing::Harness;
using http::testing::RecordingServer;

const std::string kOrigin = "https://push.example:8443";
const std::string kEndpoint = kOrigin + "/wake/abc";
const std::string kTag(64, 'a');

TEST(PushEndpoint, OnlyInsideTheAllowedOrigin) {
  const std::string longPath(2048 - kOrigin.size() - 1, 'p');
  struct row {
    std::string endpoint, origin;
    bool valid;
  } rows[] = {
      {kEndpoint, kOrigin, true},
      {"HTTPS://push.example:8443/wake", kOrigin, true},
      {kOrigin + "/" + longPath, kOrigin, true},
      {kOrigin + "/" + longPath + "x", kOrigin, false},
      {"https://push.example:9443/wake", kOrigin, false},
      {"https://push.example/wake", kOrigin, false},
      {"https://other.example:8443/wake", kOrigin, false},
      {"http://push.example:8443/wake", kOrigin, false},
      {kEndpoint + "#frag", kOrigin, false},
      {kEndpoint + "#", kOrigin, false},
      {"https://user@push.example:8443/wake", kOrigin, false},
      {kOrigin + "/", kOrigin, false},
      {kOrigin, kOrigin, false},
      {kEndpoint, "", false},
      {kEndpoint, "http://push.example:8443", false},
      {"https:///wake", "https://", false},
      {"not a url\x01", kOrigin, false},
      // Loopback and private addresses are hosts like any other: inside the
      // origin they are accepted, outside it refused.
      {"https://127.0.0.1:8443/wake", kOrigin, false},
      {"https://10.0.0.1/wake", kOrigin, false},
      {"https://[::1]:8443/wake", kOrigin, false},
      {"https://127.0.0.1:8443/wake", "https://127.0.0.1:8443", true},
      {"https://127.0.0.1:8443/wake", "https://localhost:8443", false},
  };
  for (const auto& r : rows) EXPECT_EQ(validPushEndpoint(r.endpoint, r.origin), r.valid) << r.endpoint << " in " << r.origin;
}

// A sender that records every push and holds its slot until released.
struct recordingSender {
  struct sent {
    std::string endpoint, body;
    pushState::doneFn done;
  };
  std::vector<sent> pushes;
  pushState::sender fn() {
    return [this](const std::string& e, const std::string& b, pushState::doneFn done) {
      pushes.push_back({e, b, std::move(done)});
    };
  }
};

class PushTest : public ServerFixture {
 public:
  void SetUp() override {
    build({{"PUSH_ALLOWED_ORIGIN", kOrigin}});
    srv->setPushSender(sender.fn());
  }

  // A frame for `to` that asks for a push; not queued, so it wakes `to` when
  // it is not attached.
  std::string wake(const Device& from, const Device& to, const std::string& tag = kTag, bool notify = true) {
    // An empty tag leaves the key out.
    return R"({"type":"CHAT_MESSAGE","recipient_pubkey":")" + to.keyText + R"(","notify":)" +
           (notify ? "true" : "false") + (tag.empty() ? std::string() : R"(,"push_tag":")" + tag + "\"") +
           R"(,"header":{"msg_id":"m","room_hash":"ab","sender_pubkey":")" + from.keyText +
           R"(","timestamp":1},"payload":{}})";
  }
  std::string registration(const std::string& endpoint, const std::vector<std::string>& muted = {}) {
    boost::json::array m;
    for (const auto& t : muted) m.emplace_back(t);
    return json::Serialize(boost::json::object{{"type", "PUSH_REGISTER"}, {"token", endpoint}, {"muted", m}});
  }
  // The device registers and leaves: pushes are what reaches it now.
  void registerAndLeave(const Device& d, const std::string& endpoint, const std::vector<std::string>& muted = {}) {
    auto [ws, frames] = join(d);
    ws->Deliver(registration(endpoint, muted));
    EXPECT_EQ(ws->Take(), std::vector<std::string>{R"({"enabled":true,"type":"PUSH_STATUS"})"});
    ws->End();
  }

  recordingSender sender;
};

TEST_F(PushTest, RegistrationAnswersAndKeepsTheLastAcceptedEndpoint) {
  Device d;
  auto [ws, frames] = join(d);
  ws->Deliver(registration(kEndpoint));
  ws->Deliver(registration("https://push.example:9443/elsewhere"));
  EXPECT_EQ(ws->Take(), (std::vector<std::string>{R"({"enabled":true,"type":"PUSH_STATUS"})",
                                                  R"({"enabled":false,"type":"PUSH_STATUS"})"}));
  EXPECT_EQ(h->pushToken(d.keyText), kEndpoint) << "a refused registration changes nothing";

  std::vector<std::string> muted = {"short", std::string(65, 'b')};
  for (int i = 0; i < 1005; ++i) {
    char t[65];
    std::snprintf(t, sizeof t, "%064d", i);
    muted.emplace_back(t);
  }
  ws->Deliver(registration(kEndpoint, muted));
  EXPECT_EQ(srv->Push().mutedCount(d.keyText), 1000u);

  // A flood of registrations replaces one endpoint and one set each time.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> tags;
    for (int i = 0; i < 1200; ++i) {
      char t[65];
      std::snprintf(t, sizeof t, "%032d%032d", round, i);
      tags.emplace_back(t);
    }
    ws->Deliver(registration(kEndpoint + "/" + std::to_string(round), tags));
  }
  EXPECT_EQ(srv->Push().mutedCount(d.keyText), 1000u);
  EXPECT_EQ(h->pushToken(d.keyText), kEndpoint + "/49");
  ws->Take();

  build({});  // push off: no origin
  Device e;
  auto [ws2, f2] = join(e);
  ws2->Deliver(registration(kEndpoint));
  EXPECT_EQ(ws2->Take(), std::vector<std::string>{R"({"enabled":false,"type":"PUSH_STATUS"})"});
}

TEST_F(PushTest, OnePushPerThreeSecondsAndNoneForMutedTags) {
  Device a, b;
  const std::string mutedTag(64, 'c');
  registerAndLeave(b, kEndpoint, {mutedTag});
  auto [wa, fa] = join(a);

  wa->Deliver(wake(a, b, mutedTag));
  EXPECT_TRUE(sender.pushes.empty()) << "muted";
  wa->Deliver(wake(a, b));
  ASSERT_EQ(sender.pushes.size(), 1u) << "the muted frame started no quiet time";
  EXPECT_EQ(sender.pushes[0].endpoint, kEndpoint);
  EXPECT_EQ(sender.pushes[0].body, "vinu:" + kTag);
  clock.Advance(2999ms);
  wa->Deliver(wake(a, b));
  EXPECT_EQ(sender.pushes.size(), 1u);
  clock.Advance(1ms);
  wa->Deliver(wake(a, b));
  EXPECT_EQ(sender.pushes.size(), 2u);

  clock.Advance(3s);
  const struct {
    const char* name;
    std::string frame;
  } none[] = {{"upper-case tag", wake(a, b, std::string(64, 'A'))},
              {"short tag", wake(a, b, std::string(63, 'a'))},
              {"notify false", wake(a, b, kTag, false)}};
  for (const auto& n : none) {
    wa->Deliver(n.frame);
    EXPECT_EQ(sender.pushes.size(), 2u) << n.name;
  }
  // PUSH_WAKE asks for the same push without a chat message.
  std::string pushWake = wake(a, b);
  pushWake.replace(pushWake.find("CHAT_MESSAGE"), 12, "PUSH_WAKE");
  wa->Deliver(pushWake);
  EXPECT_EQ(sender.pushes.size(), 3u);
}

TEST_F(PushTest, EightPushesInFlightAtMost) {
  std::vector<Device> devices(9);
  for (auto& d : devices) registerAndLeave(d, kEndpoint);
  Device a;
  auto [wa, fa] = join(a);
  for (auto& d : devices) wa->Deliver(wake(a, d));
  EXPECT_EQ(sender.pushes.size(), 8u);
  EXPECT_EQ(srv->Push().inFlight(), 8u);
  sender.pushes[0].done();
  clock.Advance(3s);
  wa->Deliver(wake(a, devices[8]));
  EXPECT_EQ(sender.pushes.size(), 9u) << "a freed slot is used again";
}

TEST_F(PushTest, ChangedOriginAndRevocationEndRegistrations) {
  Device a, b, c;
  registerAndLeave(b, kEndpoint, {std::string(64, 'd')});
  registerAndLeave(c, kEndpoint);
  auto [wa, fa] = join(a);
  env_["PUSH_ALLOWED_ORIGIN"] = "https://push.example:9443";
  wa->Deliver(wake(a, b));
  EXPECT_TRUE(sender.pushes.empty());
  env_["PUSH_ALLOWED_ORIGIN"] = kOrigin;
  h->revokeMember(c.keyText);
  EXPECT_EQ(h->pushToken(c.keyText), "");
  wa->Deliver(wake(a, c));
  EXPECT_TRUE(sender.pushes.empty());
  h->revokeMember(b.keyText);
  EXPECT_EQ(srv->Push().mutedCount(b.keyText), 0u);
}

TEST_F(PushTest, InboxStatusOnTheCallChannel) {
  Device a, b;
  auto [wb, fb] = call(b, /*inbox=*/true);
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[1], R"({"items":[],"room":"ab","type":"INBOX_STATUS"})");

  // Queued frames: one without a tag, one with a tag, one in upper case, one
  // without notify.
  auto [wa, fa] = join(a);
  std::vector<std::string> ids;
  for (const auto& [tag, notify] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {kTag, true}, {std::string(64, 'B'), true}, {std::string(64, 'e'), false}}) {
    auto f = json::ParseObject(wake(a, b, tag, notify)).value();
    f["queue"] = true;
    f["header"].as_object()["msg_id"] = "3f2a1c9e-0b7d-4e8a-9c6f-" + std::to_string(100000000000 + ids.size());
    auto& header = f["header"].as_object();
    header["nonce_iv"] = "aXY=";
    header["ratchet_public_key"] = "cms=";
    header["n"] = 1;
    header["pn"] = 0;
    f["payload"] = boost::json::object{{"encrypted_data", "ZA=="}, {"auth_tag", "dA=="}};
    chatMessage m = decodeChat(f).value();
    f["signature"] = Base64Encode(ed::Sign(a.key.privateKey, AsBytes(transcript(m))).value());
    wa->Deliver(json::Serialize(f));
    auto status = wa->Take();
    ASSERT_EQ(status.size(), 1u);
    ids.push_back(QueueID(a.keyText, b.keyText, json::Serialize(f)));
  }
  auto updates = wb->Take();
  ASSERT_EQ(updates.size(), 4u) << "one status after each queued frame";
  const std::string listed = R"({"items":[{"id":")" + ids[1] + R"(","tag":")" + kTag +
                             R"("}],"room":"ab","type":"INBOX_STATUS"})";
  EXPECT_EQ(updates[3], listed);
  wb->Deliver(R"({"type":"INBOX_REFRESH"})");
  EXPECT_EQ(wb->Take(), std::vector<std::string>{listed});

  // A call connection that did not ask gets none.
  Device c;
  auto [wc, fc] = call(c);
  EXPECT_EQ(fc.size(), 1u);
  wc->Deliver(R"({"type":"INBOX_REFRESH"})");
  EXPECT_TRUE(wc->Take().empty());
}

// The real requests: a push service on loopback over HTTPS with a
// certificate of its own, trusted through the push client the test gives.
class PushOverHttps : public PushTest {
 public:
  void SetUp() override {}

  void start(Behaviour behaviour) {
    cert = http::testing::MakeSelfSigned({}, {"127.0.0.1"});
    http::ServerOptions tls;
    tls.tls = http::TlsServerConfig{.certificate = *http::TlsCertificate::FromPem(cert.certPem, cert.keyPem)};
    service = std::make_unique<RecordingServer>(harness, behaviour, std::move(tls));
    origin = service->Url("https");
    build({{"PUSH_ALLOWED_ORIGIN", origin}});
    auto options = PushClientOptions();
    options.roots = http::TlsRoots::FromPem(cert.certPem).value();
    srv->setPushSender(*MakePushSender(harness.runtime, http::Client::Make(options).value()));
  }

  Harness harness;
  http::testing::TestCert cert;
  std::unique_ptr<RecordingServer> service;
  std::string origin;
};

TEST_F(PushOverHttps, TheRequestCarriesOnlyTheTag) {
  start({});
  Device a, b;
  registerAndLeave(b, origin + "/wake/b");
  auto [wa, fa] = join(a);
  wa->Deliver(wake(a, b));
  ASSERT_TRUE(Eventually([&] { return service->Count() == 1 && srv->Push().inFlight() == 0; }));
  const auto got = service->Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/wake/b");
  EXPECT_EQ(got.body, "vinu:" + kTag);
  EXPECT_EQ(got.contentType, "application/octet-stream");
  EXPECT_EQ(got.headers.Get("TTL"), "300");
}

TEST_F(PushOverHttps, RedirectsAreNeverFollowed) {
  RecordingServer target(harness);
  start({.status = 307, .location = target.Url() + "/stolen"});
  Device a, b;
  registerAndLeave(b, origin + "/wake/b");
  auto [wa, fa] = join(a);
  wa->Deliver(wake(a, b));
  ASSERT_TRUE(Eventually([&] { return service->Count() == 1 && srv->Push().inFlight() == 0; }));
  std::this_thread::sleep_for(200ms);  // time for a second request that must not come
  EXPECT_EQ(target.Count(), 0u);
}

// A service that never answers holds a slot for 5 s, no longer; meanwhile the
// ninth push finds every slot taken and is dropped.
TEST_F(PushOverHttps, HangingServiceHoldsSlotsForFiveSeconds) {
  start({.hang = true});
  std::vector<Device> devices(9);
  for (auto& d : devices) registerAndLeave(d, origin + "/wake");
  Device a;
  auto [wa, fa] = join(a);
  const auto started = std::chrono::steady_clock::now();
  for (auto& d : devices) wa->Deliver(wake(a, d));
  ASSERT_TRUE(Eventually([&] { return service->Count() == 8; }));
  EXPECT_EQ(srv->Push().inFlight(), 8u);
  ASSERT_TRUE(Eventually([&] { return srv->Push().inFlight() == 0; }, 8000ms));
  const auto held = std::chrono::steady_clock::now() - started;
  EXPECT_GE(held, 4900ms);
  EXPECT_LT(held, 7000ms);
  EXPECT_EQ(service->Count(), 8u) << "the ninth was dropped, not queued";
}

}  // namespace
}  // namespace vinu::messenger
