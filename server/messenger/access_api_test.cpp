#include "messenger/access_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/test_temp_dir.h"

namespace vinu::messenger {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kRoom(64, 'b');
const std::string kClaimToken = "owner-claim-token";

struct device {
  crypto::ed25519::KeyPair kp;
  std::string pub;
};

device makeDevice(std::uint8_t seed) {
  Bytes s(32, seed);
  auto kp = crypto::ed25519::FromSeed(s).value();
  return {kp, Base64Encode(kp.publicKey)};
}

// The parts of one request, filled with valid values that a case then spoils.
struct wire {
  std::string action = "status";
  std::string pub;
  std::int64_t timestamp = kNow;
  std::string nonce;
  std::string data = "{}";
  std::optional<std::string> signature;  // unset: signed with the device's key
  std::optional<std::string> proof;      // unset: made with the room's key
  std::string extraKey;                  // a key the record does not have
  std::string trailing;                  // text after the object
  std::string signer;                    // whose key signs, whatever "pub" says
};

struct answer {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string cacheControl;

  boost::json::object json() const { return json::ParseObject(body).value(); }
  std::string error() const {
    auto o = json::ParseObject(body);
    if (!o || !o->contains("error")) return "";
    return std::string(o->at("error").as_string());
  }
  std::set<std::string> keys() const {
    std::set<std::string> out;
    for (const auto& [k, _] : json()) out.insert(std::string(k));
    return out;
  }
};

const std::set<std::string> kStatusKeys = {"status", "owner", "strict", "owner_set", "cascade", "can_invite"};
const std::set<std::string> kListKeys = {"devices", "invites", "strict", "cascade"};
const std::set<std::string> kInviteKeys = {"token", "id", "expires"};
const std::set<std::string> kOkKeys = {"ok"};

class AccessApiTest : public ::testing::Test {
 public:
  AccessApiTest() {
    s.roomHash = kRoom;
    s.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "CALLS_ACCESS_KEY_B64") return callKeyB64;
      return std::nullopt;
    };
    reopen(digest(kClaimToken), kNow + 3600);
  }

  void reopen(const std::string& claimHash, std::int64_t claimExpires) {
    store.reset();
    std::filesystem::remove(tmp / "state.json");
    auto opened = openAccess(tmp / "state.json", kRoom, claimHash, claimExpires, clock);
    ASSERT_TRUE(opened) << opened.error().text();
    store = std::move(*opened);
    h = std::make_unique<hub>(hubConfig{.mode = std::string(kModeHeavy)}, clock);
    h->setAccess(store.get());
  }

  std::string nextNonce() { return "nonce-" + std::to_string(1'000'000'000 + ++nonceCounter_); }

  std::string encode(const wire& w) {
    const std::string text = accessText(kRoom, w.action, w.pub, w.timestamp, w.nonce, w.data);
    std::string sig = w.signature.value_or("");
    if (!w.signature) {
      auto it = keys_.find(w.signer);
      if (it != keys_.end()) sig = Base64Encode(crypto::ed25519::Sign(it->second, AsBytes(text)).value());
    }
    std::string proof = w.proof.value_or("");
    if (!w.proof) {
      auto key = Base64Decode(callKeyB64.value_or(""));
      if (key) proof = Base64Encode(crypto::HmacSha256(*key, AsBytes(text)));
    }
    json::Writer j;
    j.BeginObject()
        .Member("action", w.action)
        .Member("pub", w.pub)
        .Member("timestamp", w.timestamp)
        .Member("nonce", w.nonce)
        .Member("data_json", w.data)
        .Member("signature", sig)
        .Member("proof", proof);
    if (!w.extraKey.empty()) j.Member(w.extraKey, "x");
    j.EndObject();
    return j.Take() + w.trailing;
  }

  answer post(std::string body, accessStore* st) {
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/api/v1/access";
    req.body = std::move(body);
    http::Response r = handleAccess(st, *h, s, clock, req);
    return {r.status, r.body, std::string(r.headers.Get("Content-Type")), std::string(r.headers.Get("Cache-Control"))};
  }

  wire request(const device& d, std::string action, std::string data = "{}") {
    keys_[d.pub] = d.kp.privateKey;
    wire w;
    w.action = std::move(action);
    w.pub = d.pub;
    w.signer = d.pub;
    w.timestamp = clock.UnixSeconds();
    w.nonce = nextNonce();
    w.data = std::move(data);
    return w;
  }

  answer send(const wire& w) { return post(encode(w), store.get()); }
  answer call(const device& d, std::string action, std::string data = "{}") {
    return send(request(d, std::move(action), std::move(data)));
  }

  bool nonceRecorded(const wire& w) {
    auto lock = store->lock();
    return store->state().nonces.contains(accessNonceKey(w.pub, w.nonce));
  }
  accessState state() { return store->snapshot(); }

  // A room with an owner, an approved device, a pending one and a revoked
  // one, built through the API itself.
  void buildRoom(bool cascade) {
    ASSERT_EQ(call(owner, "claim", R"({"token":"owner-claim-token","name":"Owner"})").status, 200);
    ASSERT_EQ(call(member, "request", R"({"name":"Member"})").status, 200);
    ASSERT_EQ(call(gone, "request", R"({"name":"Gone"})").status, 200);
    ASSERT_EQ(call(owner, "revoke_device", json::Serialize(boost::json::object{{"target", gone.pub}})).status, 200);
    ASSERT_EQ(call(owner, "set_policy", R"({"strict":true})").status, 200);
    ASSERT_EQ(call(pending, "request", R"({"name":"Pending"})").status, 200);
    if (cascade) {
      ASSERT_EQ(call(owner, "set_cascade", R"({"cascade":true})").status, 200);
    }
    clock.Advance(std::chrono::seconds(1));  // a fresh rate window for the case
  }

  static std::string target(const std::string& t) { return json::Serialize(boost::json::object{{"target", t}}); }

  ManualClock clock = ManualClock::AtUnix(kNow);
  testutil::TempDir tmp;
  settings s;
  std::optional<std::string> callKeyB64 = Base64Encode(Bytes(32, 7));
  std::unique_ptr<accessStore> store;
  std::unique_ptr<hub> h;
  device owner = makeDevice(1), member = makeDevice(2), pending = makeDevice(3), gone = makeDevice(4),
         stranger = makeDevice(5), other = makeDevice(6);

 private:
  int nonceCounter_ = 0;
  std::map<std::string, crypto::ed25519::PrivateKey> keys_;
};

TEST_F(AccessApiTest, RequestChecksInOrder) {
  // Each row spoils one part of an otherwise valid "status" request.
  struct row {
    const char* name;
    std::function<void(wire&)> spoil;
    int status;
    const char* error;  // "" for success
  };
  const std::vector<row> rows = {
      {"valid", [](wire&) {}, 200, ""},
      {"extra key", [](wire& w) { w.extraKey = "more"; }, 400, "invalid"},
      {"second object", [](wire& w) { w.trailing = "{}"; }, 400, "invalid"},
      {"trailing white space", [](wire& w) { w.trailing = " \n"; }, 200, ""},
      {"nonce of 15 bytes", [](wire& w) { w.nonce = std::string(15, 'n'); }, 400, "invalid"},
      {"nonce of 16 bytes", [](wire& w) { w.nonce = std::string(16, 'n'); }, 200, ""},
      {"nonce of 64 bytes", [](wire& w) { w.nonce = std::string(64, 'n'); }, 200, ""},
      {"nonce of 65 bytes", [](wire& w) { w.nonce = std::string(65, 'n'); }, 400, "invalid"},
      {"nonce with line feed", [](wire& w) { w.nonce = "0123456789\nabcdef"; }, 400, "invalid"},
      {"data of 8192 bytes", [](wire& w) { w.data = "{\"name\":\"" + std::string(8192 - 11, 'x') + "\"}"; }, 200, ""},
      {"data of 8193 bytes", [](wire& w) { w.data = "{\"name\":\"" + std::string(8193 - 11, 'x') + "\"}"; }, 400,
       "invalid"},
      {"body over the limit", [](wire& w) { w.trailing = std::string(kAccessBodyLimit, ' '); }, 400, "invalid"},
      {"90 s behind", [](wire& w) { w.timestamp = kNow - 90; }, 200, ""},
      {"90 s ahead", [](wire& w) { w.timestamp = kNow + 90; }, 200, ""},
      {"91 s behind", [](wire& w) { w.timestamp = kNow - 91; }, 403, "stale"},
      {"91 s ahead", [](wire& w) { w.timestamp = kNow + 91; }, 403, "stale"},
      {"stale before a bad signature", [](wire& w) { w.timestamp = kNow + 91; w.signature = "AAAA"; }, 403, "stale"},
      {"non-canonical key", [](wire& w) { w.pub[42] = static_cast<char>(w.pub[42] + 1); }, 403, "invalid"},
      {"key without fill", [](wire& w) { w.pub.pop_back(); }, 403, "invalid"},
      {"key of 31 bytes", [](wire& w) { w.pub = Base64Encode(Bytes(31, 1)); }, 403, "invalid"},
      {"signature not base64", [](wire& w) { w.signature = "!!!!"; }, 403, "invalid"},
      {"signature of another text", [](wire& w) { w.signature = Base64Encode(Bytes(64, 0)); }, 403, "invalid"},
      {"proof not base64", [](wire& w) { w.proof = "!!!!"; }, 403, "invalid"},
      {"proof with another key", [](wire& w) { w.proof = Base64Encode(Bytes(32, 9)); }, 403, "invalid"},
      {"empty data", [](wire& w) { w.data = ""; }, 400, "invalid"},
      {"data not an object", [](wire& w) { w.data = "[1]"; }, 400, "invalid"},
      {"data with trailing text", [](wire& w) { w.data = "{} {}"; }, 400, "invalid"},
      {"data with a wrong kind", [](wire& w) { w.data = R"({"minutes":"5"})"; }, 400, "invalid"},
      {"data with unknown keys", [](wire& w) { w.data = R"({"colour":"blue"})"; }, 200, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clock.Set(FromUnixSeconds(kNow));
    wire w = request(stranger, "status");
    r.spoil(w);
    answer a = post(encode(w), store.get());
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.error(), r.error);
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.cacheControl, "no-store");
    EXPECT_EQ(a.body.back(), '\n');
    clock.Advance(std::chrono::seconds(1));
  }
}

TEST_F(AccessApiTest, WithoutStoreEveryRequestIsUnsupported) {
  answer a = post(encode(request(stranger, "status")), nullptr);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.error(), "unsupported");
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.cacheControl, "no-store");
}

TEST_F(AccessApiTest, CallAccessKeyMissingOrWrongRefusesSignedRequests) {
  const std::vector<std::optional<std::string>> keys = {std::nullopt, "", Base64Encode(Bytes(31, 7)),
                                                         Base64Encode(Bytes(33, 7)), "not base64"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key.value_or("<unset>"));
    // The client proves with the key it knows; the server's is absent or bad.
    wire w = request(stranger, "status");
    std::string body = encode(w);
    callKeyB64 = key;
    answer a = post(body, store.get());
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.error(), "invalid");
    callKeyB64 = Base64Encode(Bytes(32, 7));
  }
}

TEST_F(AccessApiTest, RateWindowIsSharedAndCountsEveryRequest) {
  // Refused bodies count as much as good ones.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(post("not json", store.get()).status, 400);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(call(i % 2 ? stranger : other, "status").status, 200);
  answer over = call(stranger, "status");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.error(), "capacity");
  EXPECT_EQ(over.cacheControl, "no-store");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(call(stranger, "status").status, 200);
}

TEST_F(AccessApiTest, Claim) {
  struct row {
    const char* name;
    std::string claimHash;
    std::int64_t claimExpires;
    std::string token;
    std::int64_t after;  // seconds the clock moves first
    bool ok;
  };
  const std::vector<row> rows = {
      {"right token", digest(kClaimToken), kNow + 3600, kClaimToken, 0, true},
      {"at the deadline", digest(kClaimToken), kNow + 3600, kClaimToken, 3600, true},
      {"after the deadline", digest(kClaimToken), kNow + 3600, kClaimToken, 3601, false},
      {"wrong token", digest(kClaimToken), kNow + 3600, "other", 0, false},
      {"no claim hash", "", kNow + 3600, "", 0, false},
      {"no deadline", digest(kClaimToken), 0, kClaimToken, 0, false},
      {"short claim hash", digest(kClaimToken).substr(1), kNow + 3600, kClaimToken, 0, false},
      {"token of 129 bytes", digest(std::string(129, 't')), kNow + 3600, std::string(129, 't'), 0, false},
      {"token of 128 bytes", digest(std::string(128, 't')), kNow + 3600, std::string(128, 't'), 0, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clock.Set(FromUnixSeconds(kNow + r.after));
    reopen(r.claimHash, r.claimExpires);
    wire w = request(owner, "claim", json::Serialize(boost::json::object{{"token", r.token}, {"name", "  Boss  "}}));
    answer a = send(w);
    EXPECT_EQ(nonceRecorded(w), r.ok);
    EXPECT_EQ(h->hasMember(owner.pub), r.ok);
    if (!r.ok) {
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.error(), "claim_invalid");
      EXPECT_EQ(state().owner, "");
      continue;
    }
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.keys(), kStatusKeys);
    EXPECT_EQ(a.json().at("status").as_string(), "approved");
    EXPECT_TRUE(a.json().at("owner").as_bool());
    EXPECT_TRUE(a.json().at("owner_set").as_bool());
    EXPECT_TRUE(a.json().at("can_invite").as_bool());
    accessState st = state();
    EXPECT_EQ(st.owner, owner.pub);
    EXPECT_EQ(st.devices.at(owner.pub),
              (accessDevice{.pub = owner.pub, .name = "Boss", .status = "approved", .requestedAt = kNow + r.after}));
    // The owner is set once.
    answer again = call(other, "claim", json::Serialize(boost::json::object{{"token", r.token}}));
    EXPECT_EQ(again.error(), "claim_invalid");
    EXPECT_EQ(state().owner, owner.pub);
  }
}

// Who may do what, the refusal reasons, and whether the nonce is kept.
TEST_F(AccessApiTest, ActionsByCaller) {
  enum who { Owner, Member, Pending, Gone, Stranger };
  struct row {
    const char* name;
    bool cascade;
    who caller;
    std::string action;
    std::function<std::string(AccessApiTest&)> data;
    std::string error;  // "" for success
    std::set<std::string> keys;
    bool recorded;
  };
  auto none = [](AccessApiTest&) { return std::string("{}"); };
  auto on = [](const device AccessApiTest::*d) {
    return [d](AccessApiTest& t) { return target((t.*d).pub); };
  };
  auto minutes = [](int m) { return [m](AccessApiTest&) { return "{\"minutes\":" + std::to_string(m) + "}"; }; };
  const std::vector<row> rows = {
      {"status by a stranger", false, Stranger, "status", none, "", kStatusKeys, false},
      {"status by a revoked device", false, Gone, "status", none, "revoked", {}, false},
      {"list by the owner", false, Owner, "list", none, "", kListKeys, false},
      {"list by a member", false, Member, "list", none, "owner_required", {}, false},
      {"list by a member under cascade", true, Member, "list", none, "", kListKeys, false},
      {"list by a pending device under cascade", true, Pending, "list", none, "owner_required", {}, false},
      {"list by a revoked device", true, Gone, "list", none, "revoked", {}, false},
      {"claim by a revoked device", false, Gone, "claim", none, "revoked", {}, false},
      {"request by a revoked device", false, Gone, "request", none, "revoked", {}, false},
      {"request by a member", false, Member, "request", none, "", kStatusKeys, true},
      {"request by a stranger", false, Stranger, "request", none, "", kStatusKeys, true},
      {"create_invite by the owner", false, Owner, "create_invite", minutes(60), "", kInviteKeys, true},
      {"create_invite by a member", false, Member, "create_invite", minutes(60), "owner_required", {}, false},
      {"create_invite by a member under cascade", true, Member, "create_invite", minutes(60), "", kInviteKeys, true},
      {"create_invite by a pending device under cascade", true, Pending, "create_invite", minutes(60),
       "owner_required", {}, false},
      {"create_invite for 4 minutes", false, Owner, "create_invite", minutes(4), "expiry_invalid", {}, false},
      {"create_invite for 5 minutes", false, Owner, "create_invite", minutes(5), "", kInviteKeys, true},
      {"create_invite for 10080 minutes", false, Owner, "create_invite", minutes(10080), "", kInviteKeys, true},
      {"create_invite for 10081 minutes", false, Owner, "create_invite", minutes(10081), "expiry_invalid", {}, false},
      {"revoke_invite of nothing", false, Owner, "revoke_invite", on(&AccessApiTest::member), "not_found", {}, false},
      {"revoke_invite by a member", false, Member, "revoke_invite", on(&AccessApiTest::member), "owner_required", {},
       false},
      {"approve by the owner", false, Owner, "approve", on(&AccessApiTest::pending), "", kOkKeys, true},
      {"approve of an approved device", false, Owner, "approve", on(&AccessApiTest::member), "expired", {}, false},
      {"approve of the owner", false, Owner, "approve", on(&AccessApiTest::owner), "invalid_target", {}, false},
      {"approve of an unknown key", false, Owner, "approve", on(&AccessApiTest::stranger), "invalid_target", {}, false},
      {"approve by a member", true, Member, "approve", on(&AccessApiTest::pending), "owner_required", {}, false},
      {"reject by the owner", false, Owner, "reject", on(&AccessApiTest::pending), "", kOkKeys, true},
      {"reject by a stranger", false, Stranger, "reject", on(&AccessApiTest::pending), "owner_required", {}, false},
      {"revoke_device by the owner", false, Owner, "revoke_device", on(&AccessApiTest::member), "", kOkKeys, true},
      {"revoke_device of the owner", false, Owner, "revoke_device", on(&AccessApiTest::owner), "invalid_target", {},
       false},
      {"revoke_device by a member", true, Member, "revoke_device", on(&AccessApiTest::pending), "owner_required", {},
       false},
      {"set_policy by the owner", false, Owner, "set_policy", none, "", kOkKeys, true},
      {"set_policy by a member", true, Member, "set_policy", none, "owner_required", {}, false},
      {"set_cascade by the owner", false, Owner, "set_cascade", none, "", kOkKeys, true},
      {"set_cascade by a member", true, Member, "set_cascade", none, "owner_required", {}, false},
      {"unknown action by the owner", false, Owner, "frobnicate", none, "invalid", {}, false},
      {"unknown action by a member", false, Member, "frobnicate", none, "owner_required", {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clock.Set(FromUnixSeconds(kNow));
    reopen(digest(kClaimToken), kNow + 3600);
    buildRoom(r.cascade);
    const device* caller[] = {&owner, &member, &pending, &gone, &stranger};
    wire w = request(*caller[r.caller], r.action, r.data(*this));
    const accessState before = state();
    answer a = send(w);
    EXPECT_EQ(a.error(), r.error);
    EXPECT_EQ(a.status, r.error.empty() ? 200 : 403);
    if (r.error.empty()) {
      EXPECT_EQ(a.keys(), r.keys);
    }
    EXPECT_EQ(nonceRecorded(w), r.recorded);
    if (!r.error.empty()) {
      EXPECT_EQ(state(), before);
    }
  }
}

TEST_F(AccessApiTest, ChangesAndHubCalls) {
  buildRoom(false);
  // Open mode admitted the member straight away; strict mode left the next one pending.
  EXPECT_TRUE(h->hasMember(member.pub));
  EXPECT_FALSE(h->hasMember(pending.pub));
  EXPECT_TRUE(h->isRevoked(gone.pub));
  EXPECT_EQ(call(pending, "status").json().at("status").as_string(), "pending");

  ASSERT_EQ(call(owner, "approve", target(pending.pub)).status, 200);
  EXPECT_TRUE(h->hasMember(pending.pub));
  EXPECT_EQ(state().devices.at(pending.pub).status, "approved");
  EXPECT_FALSE(state().devices.at(pending.pub).demo);

  ASSERT_EQ(call(owner, "revoke_device", target(member.pub)).status, 200);
  EXPECT_TRUE(h->isRevoked(member.pub));
  EXPECT_FALSE(h->hasMember(member.pub));
  EXPECT_EQ(call(member, "status").error(), "revoked");

  ASSERT_EQ(call(owner, "set_policy", R"({"strict":false})").status, 200);
  EXPECT_FALSE(state().strict);
  ASSERT_EQ(call(owner, "set_cascade", R"({"cascade":true,"strict":true})").status, 200);
  EXPECT_TRUE(state().cascade);
  EXPECT_FALSE(state().strict);  // set_cascade reads only "cascade"
  answer st = call(stranger, "status");
  EXPECT_FALSE(st.json().at("can_invite").as_bool());
  EXPECT_TRUE(call(pending, "status").json().at("can_invite").as_bool());
}

TEST_F(AccessApiTest, Replay) {
  buildRoom(false);
  wire w = request(owner, "set_policy", R"({"strict":false})");
  EXPECT_EQ(send(w).status, 200);
  answer again = send(w);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.error(), "replay");

  for (const char* action : {"status", "list"}) {
    wire r = request(owner, action);
    EXPECT_EQ(send(r).status, 200);
    EXPECT_EQ(send(r).status, 200) << action;
  }
  // A refused request leaves no nonce and may come again.
  wire refused = request(owner, "approve", target(stranger.pub));
  EXPECT_EQ(send(refused).error(), "invalid_target");
  EXPECT_EQ(send(refused).error(), "invalid_target");
}

TEST_F(AccessApiTest, InvitationsWithoutCascade) {
  buildRoom(false);
  answer inv = call(owner, "create_invite", R"({"minutes":5})");
  ASSERT_EQ(inv.status, 200);
  const std::string token(inv.json().at("token").as_string());
  const std::int64_t expires = inv.json().at("expires").as_int64();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(expires, clock.UnixSeconds() + 300);
  EXPECT_EQ(state().invites.at(digest(token)).id, std::string(inv.json().at("id").as_string()));

  const std::string withToken = json::Serialize(boost::json::object{{"token", token}, {"name", "Guest"}});
  answer joined = call(stranger, "request", withToken);
  ASSERT_EQ(joined.status, 200);
  EXPECT_EQ(joined.json().at("status").as_string(), "pending");
  EXPECT_FALSE(h->hasMember(stranger.pub));
  accessDevice d = state().devices.at(stranger.pub);
  EXPECT_EQ(d.expires, expires);
  EXPECT_EQ(d.invitedBy, owner.pub);
  EXPECT_FALSE(d.demo);
  EXPECT_EQ(state().invites.at(digest(token)).usedBy, stranger.pub);
  EXPECT_EQ(call(other, "request", withToken).error(), "invite_invalid");

  // The request expires with the invitation; then it cannot be approved,
  // and the device may ask again.
  clock.Advance(std::chrono::seconds(300));
  EXPECT_EQ(call(stranger, "status").json().at("status").as_string(), "expired");
  EXPECT_EQ(call(owner, "approve", target(stranger.pub)).error(), "expired");
  ASSERT_EQ(call(owner, "set_policy", R"({"strict":false})").status, 200);
  answer again = call(stranger, "request", R"({"name":"Guest"})");
  EXPECT_EQ(again.json().at("status").as_string(), "approved");
  EXPECT_TRUE(h->hasMember(stranger.pub));
  EXPECT_TRUE(state().devices.at(stranger.pub).demo);

  EXPECT_EQ(call(other, "request", R"({"token":"no such token"})").error(), "invite_invalid");
}

TEST_F(AccessApiTest, InvitationsUnderCascade) {
  buildRoom(true);
  answer byOwner = call(owner, "create_invite", R"({"minutes":60})");
  answer byMember = call(member, "create_invite", R"({"minutes":60})");
  ASSERT_EQ(byOwner.status, 200);
  ASSERT_EQ(byMember.status, 200);
  const std::string ownerToken(byOwner.json().at("token").as_string());
  const std::string memberToken(byMember.json().at("token").as_string());
  const std::string memberInviteId(byMember.json().at("id").as_string());

  // A member's list: no devices, its own invitations, digests blanked.
  answer list = call(member, "list");
  ASSERT_EQ(list.status, 200);
  const boost::json::object listed = list.json();
  EXPECT_TRUE(listed.at("devices").as_array().empty());
  const auto& invites = listed.at("invites").as_array();
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].as_object().at("id").as_string(), memberInviteId);
  EXPECT_EQ(invites[0].as_object().at("hash").as_string(), "");
  answer full = call(owner, "list");
  EXPECT_EQ(full.json().at("devices").as_array().size(), 4u);
  EXPECT_EQ(full.json().at("invites").as_array().size(), 2u);

  answer joined = call(stranger, "request", json::Serialize(boost::json::object{{"token", ownerToken}}));
  EXPECT_EQ(joined.json().at("status").as_string(), "approved");
  EXPECT_TRUE(h->hasMember(stranger.pub));

  // Without cascade a device's invitation no longer admits anybody; a member
  // may revoke only its own.
  const std::string ownerInviteId(byOwner.json().at("id").as_string());
  EXPECT_EQ(call(member, "revoke_invite", target(ownerInviteId)).error(), "not_found");
  ASSERT_EQ(call(owner, "set_cascade", R"({"cascade":false})").status, 200);
  EXPECT_EQ(call(other, "request", json::Serialize(boost::json::object{{"token", memberToken}})).error(),
            "invite_invalid");
  ASSERT_EQ(call(owner, "set_cascade", R"({"cascade":true})").status, 200);
  ASSERT_EQ(call(member, "revoke_invite", target(memberInviteId)).status, 200);
  EXPECT_TRUE(state().invites.at(digest(memberToken)).revoked);
  EXPECT_EQ(call(other, "request", json::Serialize(boost::json::object{{"token", memberToken}})).error(),
            "invite_invalid");
}

TEST_F(AccessApiTest, InvitationCapacity) {
  ASSERT_EQ(call(owner, "claim", R"({"token":"owner-claim-token"})").status, 200);
  for (std::size_t i = 0; i < kAccessMaxInvites; ++i) {
    if (i % 60 == 0) clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(call(owner, "create_invite", R"({"minutes":60})").status, 200) << i;
  }
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(call(owner, "create_invite", R"({"minutes":60})").error(), "capacity");
  // Expired invitations make room when the next one is made.
  clock.Advance(std::chrono::seconds(3600));
  EXPECT_EQ(call(owner, "create_invite", R"({"minutes":60})").status, 200);
  EXPECT_EQ(state().invites.size(), 1u);
}

TEST_F(AccessApiTest, FailedSaveIsStorageAndChangesNothing) {
  buildRoom(false);
  store->setFolderSync([](const std::string&) -> Result<void> { return Fail("disk gone"); });
  const accessState before = state();
  wire w = request(owner, "set_policy", R"({"strict":false})");
  answer a = send(w);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.error(), "storage");
  EXPECT_EQ(state(), before);
  store->setFolderSync({});
  EXPECT_EQ(send(w).status, 200);  // the nonce was not kept
}

}  // namespace
}  // namespace vinu::messenger
