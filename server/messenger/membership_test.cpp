#include <gtest/gtest.h>

#include "messenger/server_fixture_test_util.h"

namespace vinu::messenger {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class MembershipTest : public ServerFixture {
 protected:
  void SetUp() override { build({{"ADMIN_PUBKEY_B64", admin.keyText}}); }

  std::string control(const std::string& type, const std::string& target, std::int64_t ts, const std::string& nonce,
                      const Device& signer) {
    const std::string keyField = type == "COMMAND_REMOTE_WIPE" ? "target_pubkey" : "pubkey";
    const std::string text = type + target + std::to_string(ts) + nonce;
    json::Writer w;
    w.BeginObject().Member("type", type).Member(keyField, target).Key("timestamp").Int(ts).Member("nonce", nonce)
        .Member("signature", Base64Encode(crypto::ed25519::Sign(signer.key.privateKey, AsBytes(text)).value()))
        .EndObject();
    return w.Take();
  }

  Device admin;
};

TEST_F(MembershipTest, NonAdministratorsAreKicked) {
  Device member;
  auto [ws, frames] = join(member);
  ws->Deliver(control("MEMBER_JOIN", member.keyText, kNow, "n1", member));
  EXPECT_EQ(ws->closeCode, 4001);
  EXPECT_EQ(ws->closeReason, "unauthorized");

  // Without an administrator nobody may send them.
  build();
  auto [ws2, frames2] = join(admin);
  ws2->Deliver(control("MEMBER_REVOKE", admin.keyText, kNow, "n1", admin));
  EXPECT_EQ(ws2->closeCode, 4001);
}

TEST_F(MembershipTest, RevokeAndJoin) {
  Device member, watcher;
  auto [adminWs, af] = join(admin);
  auto [memberWs, mf] = join(member);
  auto [watchWs, wf] = join(watcher);
  adminWs->Take();
  memberWs->Take();

  // Stale, reused and badly signed messages are dropped silently.
  adminWs->Deliver(control("MEMBER_REVOKE", member.keyText, kNow - 31, "old", admin));
  adminWs->Deliver(control("MEMBER_REVOKE", member.keyText, kNow, "", admin));
  adminWs->Deliver(control("MEMBER_REVOKE", member.keyText, kNow, "x", member));
  EXPECT_FALSE(memberWs->closed());
  EXPECT_TRUE(watchWs->Take().empty());

  const std::string revoke = control("MEMBER_REVOKE", member.keyText, kNow, "r1", admin);
  adminWs->Deliver(revoke);
  EXPECT_TRUE(memberWs->dropped());  // closed at once, no close frame
  EXPECT_EQ(watchWs->Take(), std::vector<std::string>{revoke});
  EXPECT_FALSE(adminWs->closed());
  memberWs->End();
  EXPECT_TRUE(watchWs->Take().empty());  // a revoked device goes without an offline message
  EXPECT_EQ(join(member).first->closeCode, 4001);

  adminWs->Deliver(revoke);  // replay: nothing
  EXPECT_TRUE(watchWs->Take().empty());

  const std::string readmit = control("MEMBER_JOIN", member.keyText, kNow, "j1", admin);
  adminWs->Deliver(readmit);
  EXPECT_EQ(watchWs->Take(), std::vector<std::string>{readmit});
  EXPECT_FALSE(join(member).first->closed());

  // A join whose key is not 32 bytes is dropped.
  adminWs->Deliver(control("MEMBER_JOIN", "AAAA", kNow, "j2", admin));
  EXPECT_TRUE(h->hasMember(member.keyText));
}

TEST_F(MembershipTest, WipeSeenFromThreeDevices) {
  Device target, other;
  auto [adminWs, af] = join(admin);
  auto [targetWs, tf] = join(target);
  auto [otherWs, of] = join(other);
  adminWs->Take();
  targetWs->Take();

  const std::string wipe = control("COMMAND_REMOTE_WIPE", target.keyText, kNow, "w1", admin);
  adminWs->Deliver(wipe);
  EXPECT_EQ(adminWs->Take(), std::vector<std::string>{wipe});  // the administrator gets its own back
  EXPECT_EQ(otherWs->Take(), std::vector<std::string>{wipe});
  EXPECT_EQ(targetWs->Take(), std::vector<std::string>{wipe});
  EXPECT_EQ(targetWs->closeCode, 4003);
  EXPECT_EQ(targetWs->closeReason, "wipe");
  EXPECT_FALSE(h->hasMember(target.keyText));
  targetWs->End();
  EXPECT_TRUE(otherWs->Take().empty());

  // A replayed wipe is ignored whoever sends it, even a non-administrator.
  otherWs->Deliver(wipe);
  EXPECT_FALSE(otherWs->closed());
  // A fresh wipe from a non-administrator consumes its nonce and kicks.
  otherWs->Deliver(control("COMMAND_REMOTE_WIPE", admin.keyText, kNow, "w2", other));
  EXPECT_EQ(otherWs->closeCode, 4001);
  // A stale wipe still uses up its nonce.
  adminWs->Deliver(control("COMMAND_REMOTE_WIPE", other.keyText, kNow - 100, "w3", admin));
  EXPECT_FALSE(h->consumeNonce("wipe|w3", kNow));
}

}  // namespace
}  // namespace vinu::messenger
