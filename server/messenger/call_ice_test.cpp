#include "messenger/call_ice.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "messenger/server_fixture_test_util.h"

namespace vinu::messenger {
namespace {

using namespace testing;

const std::string kSecret = "0123456789abcdef0123456789abcdef-turn";  // 37 bytes
const std::string kAccessKey(32, '\x5a');
const std::string kTurnUrls = "turn:203.0.113.5:3478?transport=udp,turn:203.0.113.5:3478?transport=tcp";
constexpr std::int64_t kExpiryAtNow = kNow + 21'600;  // kNow is a whole hour

// The credential and proof are recomputed with OpenSSL called directly, so a
// mistake in our own wrappers cannot hide in both the code and its check.
std::string opensslHmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string opensslBase64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string opensslSha256Hex(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : d) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

std::string proofOver(std::string_view token, std::string_view timeText, std::string_view key = kAccessKey) {
  return opensslBase64(opensslHmac(EVP_sha256(), key, "VINU TURN v1\n" + std::string(token) + "\n" +
                                                          std::string(timeText)));
}

// One attached device on a real hub, asking for its ICE configuration.
class CallIceTest : public ServerFixture {
 public:
  void SetUp() override {
    ServerFixture::SetUp();
    auto [conn, frames] = join(device);
    ASSERT_EQ(frames.size(), 1u);
    ws = conn;
    token = field(frames[0], "session_token");
  }

  void configureTurn() {
    env_["CALLS_TURN_URLS"] = kTurnUrls;
    env_["CALLS_TURN_SECRET"] = kSecret;
    env_["CALLS_ACCESS_KEY_B64"] = Base64Encode(kAccessKey);
  }

  void setEnv(const char* name, const std::optional<std::string>& value) {
    if (value) {
      env_[name] = *value;
    } else {
      env_.erase(std::string(name));
    }
  }

  http::Response ask(const std::optional<std::string>& authorization, const std::optional<std::string>& time = {},
                     const std::optional<std::string>& proof = {}) {
    http::Request req;
    req.method = "GET";
    req.path = req.target = req.rawPath = "/api/v1/calls/ice";
    if (authorization) req.headers.Add("Authorization", *authorization);
    if (time) req.headers.Add("X-Vinu-Call-Time", *time);
    if (proof) req.headers.Add("X-Vinu-Call-Proof", *proof);
    return handleCallICE(*h, st, clock, req);
  }

  // A well-formed request of the device at the clock's current time.
  http::Response askProven() {
    const std::string now = std::to_string(clock.UnixSeconds());
    return ask("Bearer " + token, now, proofOver(token, now));
  }

  Device device;
  std::shared_ptr<FakeWebSocket> ws;
  std::string token;
};

void expectRefusal(const http::Response& r, int status, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, "\n") << what;
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_FALSE(r.headers.Has("Cache-Control")) << what;
}

boost::json::object bodyOf(const http::Response& r) { return json::ParseObject(r.body).value(); }

// Without a TURN server there is no credential to protect: any live session
// is answered without a proof, whatever the TURN secret and access key are.
TEST_F(CallIceTest, WithoutTurnUrlsAnyLiveSessionGetsAnEmptyList) {
  env_["CALLS_TURN_SECRET"] = "short";
  env_["CALLS_ACCESS_KEY_B64"] = "not base64";
  env_["CALLS_RELAY_ONLY"] = "true";
  const std::optional<std::string> unsetLists[] = {
      std::nullopt, "", "stun:stun.example.org:3478", " stun:a:3478 , , stuns:b:5349 ", "TURN:203.0.113.5:3478",
      "turnx:203.0.113.5", "udp:turn:203.0.113.5",
  };
  for (const auto& list : unsetLists) {
    setEnv("CALLS_TURN_URLS", list);
    const std::string what = list.value_or("(unset)");
    for (const std::string& authorization : {token, "Bearer " + token}) {
      auto r = ask(authorization);
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.body, "{\"expires_at\":" + std::to_string(kExpiryAtNow) +
                            ",\"iceServers\":[],\"iceTransportPolicy\":\"all\"}\n")
          << what;
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << what;
      EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << what;
    }
    expectRefusal(ask("Bearer " + Base64Encode(std::string(32, 't'))), 401, what + ": unknown token");
  }
}

TEST_F(CallIceTest, TurnUrlsAreTrimmedFilteredAndKeptInOrder) {
  configureTurn();
  struct Case {
    std::string list;
    std::vector<std::string> urls;
  } cases[] = {
      {"turn:a:3478", {"turn:a:3478"}},
      {" turn:a:3478?transport=udp , stun:s:3478,\tturns:b:5349 ,, turn:c \n",
       {"turn:a:3478?transport=udp", "turns:b:5349", "turn:c"}},
      {"turns:z:5349,turn:y:3478,turn:x:3478", {"turns:z:5349", "turn:y:3478", "turn:x:3478"}},
      {"stun:s,TURN:upper,turn:lower", {"turn:lower"}},
  };
  for (const auto& c : cases) {
    env_["CALLS_TURN_URLS"] = c.list;
    auto r = askProven();
    ASSERT_EQ(r.status, 200) << c.list;
    const auto body = bodyOf(r);
    const auto& servers = body.at("iceServers").as_array();
    ASSERT_EQ(servers.size(), 1u) << c.list;
    std::vector<std::string> urls;
    for (const auto& u : servers[0].as_object().at("urls").as_array()) urls.emplace_back(u.as_string());
    EXPECT_EQ(urls, c.urls) << c.list;
  }
}

// The whole answer, recomputed from the inputs with OpenSSL.
TEST_F(CallIceTest, CredentialIsTheExpiringUserNameAndItsHmacSha1) {
  configureTurn();
  auto r = askProven();
  ASSERT_EQ(r.status, 200);
  const std::string username = std::to_string(kExpiryAtNow) + ":" + opensslSha256Hex(device.keyText).substr(0, 16);
  const std::string password = opensslBase64(opensslHmac(EVP_sha1(), kSecret, username));
  EXPECT_EQ(username.size(), 27u);
  EXPECT_EQ(password.size(), 28u);
  EXPECT_EQ(r.body, "{\"expires_at\":" + std::to_string(kExpiryAtNow) + ",\"iceServers\":[{\"credential\":\"" +
                        password +
                        "\",\"urls\":[\"turn:203.0.113.5:3478?transport=udp\",\"turn:203.0.113.5:3478?transport=tcp\"],"
                        "\"username\":\"" +
                        username + "\"}],\"iceTransportPolicy\":\"relay\"}\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
}

TEST_F(CallIceTest, ExpiryIsTheHourAfterNextPlusFiveHours) {
  configureTurn();
  struct Case {
    const char* now;
    const char* expires;
  } cases[] = {
      {"2027-01-15T10:59:59Z", "2027-01-15T16:00:00Z"},  // 5 h 0 min 1 s ahead
      {"2027-01-15T11:00:00Z", "2027-01-15T17:00:00Z"},  // 6 h ahead
      {"2027-01-15T11:59:59Z", "2027-01-15T17:00:00Z"},
      {"2027-01-15T20:30:00Z", "2027-01-16T02:00:00Z"},  // across midnight
  };
  for (const auto& c : cases) {
    clock.Set(ParseRfc3339(c.now).value());
    auto r = askProven();
    ASSERT_EQ(r.status, 200) << c.now;
    const std::int64_t expires = ToUnixSeconds(ParseRfc3339(c.expires).value());
    const auto body = bodyOf(r);
    EXPECT_EQ(body.at("expires_at").as_int64(), expires) << c.now;
    const auto& server = body.at("iceServers").as_array()[0].as_object();
    EXPECT_TRUE(std::string(server.at("username").as_string()).starts_with(std::to_string(expires) + ":")) << c.now;
  }
}

// Every credential of one device within one clock hour is the same one; the
// next hour, and another device, get another.
TEST_F(CallIceTest, SameHourSameCredential) {
  configureTurn();
  auto credentialAt = [&](const char* when) {
    clock.Set(ParseRfc3339(when).value());
    auto r = askProven();
    EXPECT_EQ(r.status, 200) << when;
    const auto body = bodyOf(r);
    const auto& server = body.at("iceServers").as_array()[0].as_object();
    return std::string(server.at("username").as_string()) + " " + std::string(server.at("credential").as_string());
  };
  const std::string first = credentialAt("2027-01-15T11:00:00Z");
  EXPECT_EQ(credentialAt("2027-01-15T11:59:59Z"), first);
  EXPECT_NE(credentialAt("2027-01-15T12:00:00Z"), first);

  Device other;
  auto [otherWs, frames] = join(other);
  ASSERT_EQ(frames.size(), 1u);
  const std::string otherToken = field(frames[0], "session_token");
  clock.Set(ParseRfc3339("2027-01-15T11:00:00Z").value());
  const std::string now = std::to_string(clock.UnixSeconds());
  auto r = ask(otherToken, now, proofOver(otherToken, now));
  ASSERT_EQ(r.status, 200);
  const auto body = bodyOf(r);
  const auto& server = body.at("iceServers").as_array()[0].as_object();
  EXPECT_EQ(server.at("username").as_string(),
            first.substr(0, 11) + opensslSha256Hex(other.keyText).substr(0, 16));
}

TEST_F(CallIceTest, SessionTokenFromAuthorization) {
  configureTurn();
  const std::string now = std::to_string(kNow);
  const std::string unknown = Base64Encode(std::string(32, 'u'));
  struct Case {
    std::optional<std::string> authorization;
    int status;
  } cases[] = {
      {token, 200},
      {"Bearer " + token, 200},
      {std::nullopt, 401},
      {"", 401},
      {"Bearer ", 401},
      {"Bearer", 401},
      {"bearer " + token, 401},  // the prefix is case-sensitive: the whole value is the token
      {"BEARER " + token, 401},
      {"Bearer  " + token, 401},
      {"Bearer Bearer " + token, 401},
      {"Bearer " + unknown, 401},
      {token + " ", 401},
  };
  for (const auto& c : cases) {
    const std::string what = c.authorization.value_or("(no header)");
    // The proof is valid for the device's token, so only the header decides.
    auto r = ask(c.authorization, now, proofOver(token, now));
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << what;
    } else {
      expectRefusal(r, c.status, what);
    }
  }

  ws->End();  // a closed connection's token is dead
  expectRefusal(ask("Bearer " + token, now, proofOver(token, now)), 401, "after the connection ended");
}

// A call channel's session token is as good as a chat one, while its
// connection lives.
TEST_F(CallIceTest, CallSessionTokenWorksUntilItsConnectionCloses) {
  Device caller;
  auto [callWs, frames] = call(caller);  // admitted with the fixture's call key, before TURN is configured
  ASSERT_EQ(frames.size(), 1u);
  const std::string callToken = field(frames[0], "session_token");
  configureTurn();
  const std::string now = std::to_string(clock.UnixSeconds());
  auto r = ask("Bearer " + callToken, now, proofOver(callToken, now));
  ASSERT_EQ(r.status, 200);
  const std::string user(bodyOf(r).at("iceServers").as_array().at(0).as_object().at("username").as_string());
  EXPECT_EQ(user.substr(user.find(':') + 1), opensslSha256Hex(caller.keyText).substr(0, 16))
      << "the credential names the call device";
  callWs->End();
  expectRefusal(ask("Bearer " + callToken, now, proofOver(callToken, now)), 401, "after the call connection ended");
}

// A misconfigured installation is refused as such, before the device's proof is
// looked at; an unknown token is still refused first.
TEST_F(CallIceTest, UnusableSecretOrAccessKeyIs503) {
  configureTurn();
  const std::string allOnes(32, '\xff');
  struct Case {
    const char* name;
    std::string secret;
    std::optional<std::string> accessKeyB64;
    int status;
  } cases[] = {
      {"secret of 32 bytes", std::string(32, 's'), Base64Encode(kAccessKey), 200},
      {"secret of 31 bytes", std::string(31, 's'), Base64Encode(kAccessKey), 503},
      {"empty secret", "", Base64Encode(kAccessKey), 503},
      {"access key unset", kSecret, std::nullopt, 503},
      {"access key empty", kSecret, "", 503},
      {"access key not base64", kSecret, "not base64!", 503},
      {"access key of 31 bytes", kSecret, Base64Encode(std::string(31, 'k')), 503},
      {"access key of 33 bytes", kSecret, Base64Encode(std::string(33, 'k')), 503},
      {"access key in base64url", kSecret, Base64UrlEncode(allOnes), 503},
      {"access key without fill", kSecret, Base64Encode(kAccessKey).substr(0, 43), 503},
  };
  const std::string now = std::to_string(kNow);
  for (const auto& c : cases) {
    env_["CALLS_TURN_SECRET"] = c.secret;
    setEnv("CALLS_ACCESS_KEY_B64", c.accessKeyB64);
    auto r = ask("Bearer " + token, now, proofOver(token, now));
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << c.name;
      continue;
    }
    expectRefusal(r, c.status, c.name);
    expectRefusal(ask("Bearer " + token), c.status, std::string(c.name) + ", no proof headers");
    expectRefusal(ask("Bearer " + Base64Encode(std::string(32, 'u')), now, proofOver(token, now)), 401,
                  std::string(c.name) + ", unknown token");
  }
}

TEST_F(CallIceTest, TimeAndProofHeaders) {
  configureTurn();
  auto at = [](std::int64_t offset) { return std::to_string(kNow + offset); };
  const std::string now = at(0);
  const std::string rightProof = proofOver(token, now);
  const Bytes proofBytes = Base64Decode(rightProof).value();
  const std::string truncated = Base64Encode(ByteView(proofBytes).first(31));
  struct Case {
    const char* name;
    std::optional<std::string> time;
    std::optional<std::string> proof;
    int status;
  } cases[] = {
      {"now", now, rightProof, 200},
      {"90 s behind", at(-90), proofOver(token, at(-90)), 200},
      {"90 s ahead", at(90), proofOver(token, at(90)), 200},
      {"91 s behind", at(-91), proofOver(token, at(-91)), 403},
      {"91 s ahead", at(91), proofOver(token, at(91)), 403},
      {"leading plus", "+" + now, rightProof, 200},
      {"leading zeros", "000" + now, rightProof, 200},
      {"plus and zeros", "+0" + now, rightProof, 200},
      {"proof over the non-canonical text", "+0" + now, proofOver(token, "+0" + now), 403},
      {"no time", std::nullopt, rightProof, 403},
      {"no proof", now, std::nullopt, 403},
      {"empty time", "", rightProof, 403},
      {"empty proof", now, "", 403},
      {"time with a fraction", now + ".0", rightProof, 403},
      {"time in hexadecimal", "0x6b49d200", rightProof, 403},
      {"time in milliseconds", now + "000", proofOver(token, now + "000"), 403},
      {"time beyond 64 bits", "9223372036854775808", proofOver(token, "9223372036854775808"), 403},
      {"plus then minus", "+-" + now, rightProof, 403},
      {"proof not base64", now, "!!!!", 403},
      {"proof in base64url without fill", now, Base64UrlEncode(proofBytes), 403},
      {"proof of 31 bytes", now, truncated, 403},
      {"proof over another time", now, proofOver(token, at(1)), 403},
      {"proof over the Bearer value", now, proofOver("Bearer " + token, now), 403},
      {"proof with another key", now, proofOver(token, now, std::string(32, 'x')), 403},
  };
  for (const auto& c : cases) {
    auto r = ask("Bearer " + token, c.time, c.proof);
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(bodyOf(r).at("expires_at").as_int64(), kExpiryAtNow) << c.name;
    } else {
      expectRefusal(r, c.status, c.name);
    }
  }
}

TEST_F(CallIceTest, RelayOnlyUnlessExactlyFalse) {
  configureTurn();
  struct Case {
    std::optional<std::string> value;
    const char* policy;
  } cases[] = {
      {std::nullopt, "relay"}, {"", "relay"},      {"true", "relay"},  {"False", "relay"}, {"FALSE", "relay"},
      {"0", "relay"},          {"no", "relay"},    {"false ", "relay"}, {"false", "all"},
  };
  for (const auto& c : cases) {
    setEnv("CALLS_RELAY_ONLY", c.value);
    auto r = askProven();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(bodyOf(r).at("iceTransportPolicy").as_string(), c.policy) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vinu::messenger
