// The directory heartbeat against a real directory stand-in on loopback that
// records every request it receives: what a beat carries, when beats go out,
// when none ever does, and that a directory that redirects or hangs gets no
// more than one request at a time.
#include "messenger/heartbeat.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"
#include "core/test_temp_dir.h"
#include "core/http/testing/harness.h"
#include "core/http/testing/recording_server.h"
#include "core/http/testing/test_cert.h"

namespace vinu::messenger {
namespace {

using namespace std::chrono_literals;
using http::testing::Eventually;
using http::testing::Harness;
namespace ed = crypto::ed25519;

constexpr std::int64_t kNow = 1'800'000'000;
using Steady = std::chrono::steady_clock;

using Directory = http::testing::RecordingServer;
using http::testing::Behaviour;

struct Room {
  ed::KeyPair admin = ed::Generate();
  std::string hash = crypto::Sha256Hex(admin.publicKey);

  heartbeatConfig config(std::string url, std::string endpoint = "203.0.113.7:443") const {
    return {.discoveryUrl = std::move(url),
            .roomHash = hash,
            .adminPrivKeyB64 = Base64Encode(admin.privateKey),
            .adminPubKeyB64 = Base64Encode(admin.publicKey),
            .publicEndpoint = std::move(endpoint)};
  }
};

std::shared_ptr<discoveryHeartbeat> make(const heartbeatConfig& config, const Clock& clock) {
  auto hb = discoveryHeartbeat::Make(config, clock);
  EXPECT_TRUE(hb) << (hb ? "" : hb.error().text());
  return hb ? *hb : nullptr;
}

// Sends one beat and waits until it is over, answered or not.
void beatOnce(discoveryHeartbeat& hb, http::Runtime& rt) {
  ASSERT_TRUE(hb.beat(rt));
  ASSERT_TRUE(Eventually([&] { return !hb.busy(); }));
}

TEST(Heartbeat, RegisterUrlHasExactlyOneSlashBeforeThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://d:8081", "http://d:8081/api/v1/rooms/register"},
      {"http://d:8081/", "http://d:8081/api/v1/rooms/register"},
      {"http://d:8081//", "http://d:8081/api/v1/rooms/register"},
      {"https://d/base///", "https://d/base/api/v1/rooms/register"},
      {"///", "/api/v1/rooms/register"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(registerUrl(base), want) << base;

  Harness h;
  Directory dir(h);
  auto clock = ManualClock::AtUnix(kNow);
  Room room;
  for (std::string tail : {"", "/", "//"}) {
    auto hb = make(room.config(dir.Url() + tail), clock);
    ASSERT_TRUE(hb);
    beatOnce(*hb, h.runtime);
  }
  auto got = dir.Requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) EXPECT_EQ(r.target, "/api/v1/rooms/register");
}

// The body's exact bytes: the five keys in order, "timestamp" a number, the
// public key text sent as given (even empty), and a signature that verifies
// over hash, endpoint and time.
TEST(Heartbeat, BeatCarriesTheSignedRegistration) {
  Harness h;
  Directory dir(h);
  auto clock = ManualClock::AtUnix(kNow);
  Room room;
  struct Case {
    std::string pubText;
    std::string endpoint;
  } cases[] = {
      {Base64Encode(room.admin.publicKey), "203.0.113.7:443"},
      {"", "[2001:db8::1]:8443"},
  };
  for (const auto& c : cases) {
    auto config = room.config(dir.Url(), c.endpoint);
    config.adminPubKeyB64 = c.pubText;
    auto hb = make(config, clock);
    ASSERT_TRUE(hb);
    beatOnce(*hb, h.runtime);
    auto got = dir.Requests();
    ASSERT_FALSE(got.empty());
    const auto& r = got.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.contentType, "application/json");

    auto body = json::ParseObject(r.body);
    ASSERT_TRUE(body) << r.body;
    const std::string signature(body->at("signature").as_string());
    EXPECT_EQ(r.body, "{\"admin_public_key\":\"" + c.pubText + "\",\"endpoint\":\"" + c.endpoint +
                          "\",\"room_hash\":\"" + room.hash + "\",\"signature\":\"" + signature +
                          "\",\"timestamp\":1800000000}");
    auto sig = Base64Decode(signature);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), 64u);
    EXPECT_TRUE(ed::Verify(room.admin.publicKey, AsBytes(room.hash + c.endpoint + "1800000000"), *sig));
    EXPECT_FALSE(ed::Verify(room.admin.publicKey, AsBytes(room.hash + c.endpoint + "1800000001"), *sig));
  }
  EXPECT_EQ(dir.Count(), 2u);
}

// Set-ups in which the heartbeat must never run. Each is started against the
// directory beside one that does run; once that one has beaten a few times,
// any of the others would have sent by then too.
TEST(Heartbeat, NeverRunsWithoutKeyEndpointOrUsableCa) {
  Harness h;
  Directory dir(h);
  testutil::TempDir tmp;
  ASSERT_TRUE(files::WriteAtomic(tmp / "empty.pem", ""));
  ASSERT_TRUE(files::WriteAtomic(tmp / "junk.pem", "not a certificate\n"));
  auto clock = ManualClock::AtUnix(kNow);
  Room room;
  const std::string privText = Base64Encode(room.admin.privateKey);

  struct Case {
    std::string name;
    std::function<void(heartbeatConfig&)> change;
    std::string error;  // of Make; empty when Make succeeds and only the start is refused
  } cases[] = {
      {"32-byte seed", [&](auto& c) { c.adminPrivKeyB64 = Base64Encode(ByteView(room.admin.privateKey).first(32)); },
       "invalid admin private key"},
      {"65 bytes", [&](auto& c) { c.adminPrivKeyB64 = Base64Encode(std::string(65, 'k')); },
       "invalid admin private key"},
      {"not base64", [&](auto& c) { c.adminPrivKeyB64 = privText.substr(1); }, "invalid admin private key"},
      {"no private key", [](auto& c) { c.adminPrivKeyB64.clear(); }, "invalid admin private key"},
      {"no public endpoint", [](auto& c) { c.publicEndpoint.clear(); }, "no public endpoint"},
      {"empty CA file", [&](auto& c) { c.discoveryTlsCaFile = tmp / "empty.pem"; }, "invalid discovery TLS CA"},
      {"CA file without certificate", [&](auto& c) { c.discoveryTlsCaFile = tmp / "junk.pem"; },
       "invalid discovery TLS CA"},
      {"CA file missing", [&](auto& c) { c.discoveryTlsCaFile = tmp / "missing.pem"; }, "read discovery TLS CA: "},
      {"no room hash", [](auto& c) { c.roomHash.clear(); }, ""},
      {"no directory URL", [](auto& c) { c.discoveryUrl.clear(); }, ""},
  };
  std::vector<http::Timer> timers;
  for (const auto& c : cases) {
    auto config = room.config(dir.Url());
    c.change(config);
    if (!c.error.empty()) {
      auto made = discoveryHeartbeat::Make(config, clock);
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error().text().substr(0, c.error.size()), c.error) << c.name;
    }
    timers.push_back(RunDiscoveryHeartbeat(config, h.runtime, clock, 10ms));
    EXPECT_FALSE(timers.back().Active()) << c.name;
  }
  auto control = RunDiscoveryHeartbeat(room.config(dir.Url(), "control:1"), h.runtime, clock, 10ms);
  EXPECT_TRUE(control.Active());
  ASSERT_TRUE(Eventually([&] { return dir.Count() >= 3; }));
  control.Cancel();
  for (const auto& r : dir.Requests()) EXPECT_NE(r.body.find("\"endpoint\":\"control:1\""), std::string::npos) << r.body;
}

// A redirect is the final answer: the place it points to never hears of the beat.
TEST(Heartbeat, RedirectGetsNoSecondRequest) {
  Harness h;
  Directory target(h);
  auto clock = ManualClock::AtUnix(kNow);
  Room room;
  std::vector<std::unique_ptr<Directory>> redirecting;
  for (int status : {301, 302, 307, 308}) {
    auto& dir = *redirecting.emplace_back(
        std::make_unique<Directory>(h, Behaviour{.status = status, .location = target.Url() + std::string(kRegisterPath)}));
    auto hb = make(room.config(dir.Url()), clock);
    ASSERT_TRUE(hb);
    beatOnce(*hb, h.runtime);
    EXPECT_EQ(dir.Count(), 1u) << status;
  }
  EXPECT_EQ(target.Count(), 0u);
}

// The first beat leaves at once, the next one period later with a fresh time.
TEST(Heartbeat, FirstBeatAtOnceThenOnePerPeriod) {
  Harness h;
  Directory dir(h);
  auto clock = ManualClock::AtUnix(kNow);
  Room room;
  const auto period = 1500ms;
  auto hb = make(room.config(dir.Url()), clock);
  ASSERT_TRUE(hb);
  const auto started = Steady::now();
  auto ticker = hb->Start(h.runtime, period);
  ASSERT_TRUE(Eventually([&] { return dir.Count() >= 1; }));
  EXPECT_LT(dir.Requests()[0].at - started, period);
  clock.Advance(300s);
  ASSERT_TRUE(Eventually([&] { return dir.Count() >= 2; }, 5s));
  ticker.Cancel();
  auto got = dir.Requests();
  EXPECT_GE(got[1].at - started, period);
  EXPECT_NE(got[0].body.find("\"timestamp\":1800000000}"), std::string::npos) << got[0].body;
  EXPECT_NE(got[1].body.find("\"timestamp\":1800000300}"), std::string::npos) << got[1].body;
}

// A directory that never answers: starting returns at once, each beat is cut
// off by the time-out, and no new beat starts while one is still waiting,
// although the ticker fires far more often than that.
TEST(Heartbeat, HangingDirectoryGetsOneBeatAtATime) {
  Harness h;
  Directory dir(h, {.hang = true});
  auto clock = ManualClock::AtUnix(kNow);
  Room room;
  auto config = room.config(dir.Url());
  config.timeout = 800ms;
  auto hb = make(config, clock);
  ASSERT_TRUE(hb);
  const auto started = Steady::now();
  auto ticker = hb->Start(h.runtime, 10ms);
  EXPECT_LT(Steady::now() - started, 200ms);
  ASSERT_TRUE(Eventually([&] { return dir.Count() >= 3; }, 10s));
  ticker.Cancel();
  auto got = dir.Requests();
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].at - got[i - 1].at, 700ms) << i;
}

// Over HTTPS the directory's certificate must chain to the CA file; no other
// root, the system's included, is trusted.
TEST(Heartbeat, HttpsTrustsOnlyTheCaFile) {
  Harness h;
  auto cert = http::testing::MakeSelfSigned({"localhost"}, {"127.0.0.1"});
  auto other = http::testing::MakeSelfSigned({"localhost"}, {"127.0.0.1"});
  http::ServerOptions tls;
  tls.tls = http::TlsServerConfig{.certificate = *http::TlsCertificate::FromPem(cert.certPem, cert.keyPem)};
  Directory dir(h, {}, std::move(tls));
  testutil::TempDir tmp;
  ASSERT_TRUE(files::WriteAtomic(tmp / "ca.pem", cert.certPem));
  ASSERT_TRUE(files::WriteAtomic(tmp / "other.pem", other.certPem));
  auto clock = ManualClock::AtUnix(kNow);
  Room room;
  const struct {
    std::string caFile;
    std::size_t received;
  } cases[] = {{tmp / "other.pem", 0}, {"", 0}, {tmp / "ca.pem", 1}};
  for (const auto& c : cases) {
    auto config = room.config(dir.Url("https"));
    config.discoveryTlsCaFile = c.caFile;
    auto hb = make(config, clock);
    ASSERT_TRUE(hb);
    beatOnce(*hb, h.runtime);
    EXPECT_EQ(dir.Count(), c.received) << c.caFile;
  }
  auto got = dir.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/v1/rooms/register");
}

TEST(Heartbeat, ConfigTakesTheVariablesAsGiven) {
  const std::map<std::string, std::string, std::less<>> vars = {
      {"DISCOVERY_URL", "http://127.0.0.1:8081/"},
      {"ROOM_HASH", "ab"},
      {"ADMIN_PRIVKEY_B64", "cHJpdg=="},
      {"ADMIN_PUBKEY_B64", Base64Encode(std::string(64, 'a'))},  // not a valid key, still sent as it stands
      {"PUBLIC_ENDPOINT", "[::1]:443"},
      {"DISCOVERY_TLS_CA_FILE", "/ca.pem"},
  };
  auto s = LoadSettings([&](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  });
  ASSERT_TRUE(s);
  auto c = HeartbeatConfig(*s);
  EXPECT_EQ(c.discoveryUrl, vars.at("DISCOVERY_URL"));
  EXPECT_EQ(c.roomHash, "ab");
  EXPECT_EQ(c.adminPrivKeyB64, "cHJpdg==");
  EXPECT_EQ(c.adminPubKeyB64, vars.at("ADMIN_PUBKEY_B64"));
  EXPECT_EQ(c.publicEndpoint, "[::1]:443");
  EXPECT_EQ(c.discoveryTlsCaFile, "/ca.pem");
  EXPECT_EQ(c.timeout, kHeartbeatTimeout);
}

}  // namespace
}  // namespace vinu::messenger
