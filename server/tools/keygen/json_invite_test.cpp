/*
 * Checks the JSON invitation and the join lines against texts worked out apart from the encoder.
 * One test compares a whole code with a stored one; the others take the code apart again with
 * jsonOf and look at the JSON inside, which makes a difference in member order, trust member or
 * escaping readable. The keys come from the shared test texts by way of CompactFromTexts, so these
 * tests also need that parser to work.
 */
#include <gtest/gtest.h>

#include "core/encoding.h"
#include "tools/keygen/invite.h"
#include "tools/keygen/test_keys.h"

namespace vinu::keygen {
namespace {

namespace tk = testkeys;

// The texts are parsed with a valid mode and the byte is overwritten afterwards, because
// CompactFromTexts accepts only LIGHT and HEAVY while some tests need a byte such as 'Z'.
InviteKeys testKeys(std::uint8_t mode) {
  InviteTexts texts{.mode = "HEAVY",
                    .roomHash = tk::kRoomHash,
                    .adminPubkey = tk::kAdminPub,
                    .rootKey = tk::kRoot,
                    .dhPublic = tk::kDh,
                    .discoveryUrl = ""};
  InviteKeys keys = CompactFromTexts(texts).value().keys;
  keys.modeByte = mode;
  return keys;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The JSON text inside a "VINU3." code.
std::string jsonOf(std::string_view code) {
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return a
  // string.
  EXPECT_TRUE(code.starts_with("VINU3.")) << code;
  auto body = Base64UrlDecode(code.substr(6));
  EXPECT_TRUE(body) << code;
  return body ? ToString(*body) : std::string();
}

TEST(JsonInvite, MatchesIndependentlyComputedCode) {
  // The URL keeps its trailing slash here: the JSON form writes it as given, unlike the compact
  // body.
  EXPECT_EQ(EncodeJsonInvite(testKeys('L'), "https://room.example/", {.CA = "", .Pin = repeat("ab", 32)}),
            tk::kJsonLightPin);
}

TEST(JsonInvite, WritesMembersInKeyOrderWithOneTrustMember) {
  const std::string head = std::string(R"({"admin_pubkey":")") + std::string(tk::kAdminPub) +
                           R"(","dh_public":")" + std::string(tk::kDh) +
                           R"(","discovery_url":"https://room.example","room_hash":")" +
                           std::string(tk::kRoomHash) + R"(","root_key":")" + std::string(tk::kRoot) +
                           R"(","server_mode":"HEAVY")";
  const std::string pin = repeat("0f", 32);
  struct Case {
    LocalTrust trust;
    std::string members;
  };
  // The trust member falls between "server_mode" and "v" in key order, so each case supplies just
  // that middle piece, with its leading comma.
  const Case cases[] = {
      {{.CA = "MIIBkTCB+w==", .Pin = ""}, R"(,"tls_ca":"MIIBkTCB+w==")"},
      {{.CA = "", .Pin = pin}, R"(,"tls_pin":")" + pin + "\""},
      // A record never holds both; if it did, the authority wins.
      {{.CA = "MIIB", .Pin = pin}, R"(,"tls_ca":"MIIB")"},
      {{.CA = "", .Pin = ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonOf(EncodeJsonInvite(testKeys('H'), "https://room.example", c.trust)),
              head + c.members + R"(,"v":3})");
  }
}

TEST(JsonInvite, EscapesStringsAsOurWriterDoes) {
  // The URL holds one of each special kind: angle brackets, an ampersand, a quote, a backslash,
  // U+2028 and the lone byte 0xff, which is not UTF-8 and comes out as U+FFFD.
  const std::string json = jsonOf(EncodeJsonInvite(testKeys('Z'), "https://h/<a>&\"\\\xe2\x80\xa8\xff",
                                                   {.CA = "", .Pin = "<pin>"}));
  EXPECT_NE(json.find(R"("discovery_url":"https://h/\u003ca\u003e\u0026\"\\\u2028\ufffd")"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("tls_pin":"\u003cpin\u003e")"), std::string::npos) << json;
  // A mode byte that is neither 'H' nor 'L' has no name.
  EXPECT_NE(json.find(R"("server_mode":"")"), std::string::npos) << json;
}

TEST(JoinLines, PutTheCodeInTheFragmentAndTheAppLink) {
  EXPECT_EQ(JoinUrl("https://room.example", "VINU1.abc"), "https://room.example/i/#VINU1.abc");
  // A discovery URL that kept a slash gives two before the join path.
  EXPECT_EQ(JoinUrl("https://room.example/", "VINU3.x"), "https://room.example//i/#VINU3.x");
  EXPECT_EQ(JoinApp("VINU1.abc"), "vinu://join/VINU1.abc");
}

}  // namespace
}  // namespace vinu::keygen
