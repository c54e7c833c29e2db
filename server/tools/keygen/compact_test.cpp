#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/text.h"
#include "tools/keygen/invite.h"
#include "tools/keygen/test_keys.h"

namespace vinu::keygen {
namespace {

namespace tk = testkeys;

Key32 key(std::string_view base64) {
  Key32 k;
  auto bytes = Base64Decode(base64).value();
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

InviteKeys testKeys(std::uint8_t mode) {
  InviteKeys k;
  k.modeByte = mode;
  auto hash = HexDecode(tk::kRoomHash).value();
  std::copy(hash.begin(), hash.end(), k.roomHash.begin());
  k.adminPublicKey = key(tk::kAdminPub);
  k.inviteRootKey = key(tk::kRoot);
  k.inviteDhKey = key(tk::kDh);
  return k;
}

bool sameKeys(const InviteKeys& a, const InviteKeys& b) {
  return a.modeByte == b.modeByte && a.roomHash == b.roomHash && a.adminPublicKey == b.adminPublicKey &&
         a.inviteRootKey == b.inviteRootKey && a.inviteDhKey == b.inviteDhKey;
}

TEST(CompactCode, MatchesIndependentlyComputedCodes) {
  EXPECT_EQ(EncodeCompact({testKeys('H'), ""}), tk::kCompactHeavy);
  EXPECT_EQ(EncodeCompact({testKeys('L'), "https://room.example"}), tk::kCompactLightWithUrl);
  EXPECT_EQ(tk::kCompactHeavy.size(), 180u);
}

TEST(CompactCode, DecodesWhatWasEncoded) {
  const std::string urls[] = {"", "https://room.example", "https://203.0.113.7:8443", "https://h\xc3\xb6st/\x00x"};
  const std::uint8_t modes[] = {'H', 'L', 'Z'};
  for (const auto& url : urls) {
    for (std::uint8_t mode : modes) {
      SCOPED_TRACE(url + " mode " + std::string(1, static_cast<char>(mode)));
      const CompactInvite in{testKeys(mode), url};
      const std::string code = EncodeCompact(in);
      ASSERT_TRUE(code.starts_with("VINU1."));
      EXPECT_EQ(code.size(), 6 + (4 * (130 + url.size()) + 2) / 3);
      // The prefix is optional for a reader.
      for (std::string_view text : {std::string_view(code), std::string_view(code).substr(6)}) {
        auto out = DecodeCompact(text);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_TRUE(sameKeys(out->keys, in.keys));
        EXPECT_EQ(out->discoveryUrl, url);
      }
    }
  }
}

TEST(CompactCode, LaysOutTheBody) {
  auto body = Base64UrlDecode(std::string_view(tk::kCompactLightWithUrl).substr(6)).value();
  ASSERT_EQ(body.size(), 130u + 20u);
  EXPECT_EQ(body[0], 1);
  EXPECT_EQ(body[1], 0x4c);
  EXPECT_EQ(HexEncode(ByteView(body).subspan(2, 32)), tk::kRoomHash);
  EXPECT_EQ(Base64Encode(ByteView(body).subspan(34, 32)), tk::kAdminPub);
  EXPECT_EQ(Base64Encode(ByteView(body).subspan(66, 32)), tk::kRoot);
  EXPECT_EQ(Base64Encode(ByteView(body).subspan(98, 32)), tk::kDh);
  EXPECT_EQ(AsText(ByteView(body).subspan(130)), "https://room.example");
}

TEST(CompactCode, ReaderRefusesWhatIsNotACompactCode) {
  const std::string good(tk::kCompactHeavy);
  auto withBody = [](Bytes body) { return "VINU1." + Base64UrlEncode(body); };
  Bytes body = Base64UrlDecode(good.substr(6)).value();
  Bytes version2 = body;
  version2[0] = 2;
  Bytes version0 = body;
  version0[0] = 0;
  struct Case {
    std::string code;
    std::string error;
  };
  const Case cases[] = {
      {"", "compact invitation too short"},
      {"VINU1.", "compact invitation too short"},
      {withBody(Bytes(body.begin(), body.begin() + 129)), "compact invitation too short"},
      {withBody(version2), "unsupported compact invitation version"},
      {withBody(version0), "unsupported compact invitation version"},
      // Fill characters, the standard alphabet and a stray symbol are not base64url.
      {good + "==", "compact invitation is not base64url"},
      {"VINU1." + Base64Encode(body), "compact invitation is not base64url"},
      {good.substr(0, 100) + "+" + good.substr(101), "compact invitation is not base64url"},
      {good + " ", "compact invitation is not base64url"},
      // One symbol too many cannot be a whole number of bytes.
      {good + "AAA", "compact invitation is not base64url"},
      // The prefix is removed once, in its exact spelling.
      {"VINU1." + good, "compact invitation is not base64url"},
      {"vinu1." + good.substr(6), "compact invitation is not base64url"},
      {std::string(tk::kJsonLightPin), "compact invitation is not base64url"},
  };
  for (const auto& c : cases) {
    auto out = DecodeCompact(c.code);
    ASSERT_FALSE(out) << c.code;
    EXPECT_EQ(out.error().text(), c.error) << c.code;
  }
  // Exactly 130 bytes, any mode byte: accepted.
  Bytes odd = body;
  odd[1] = 0;
  auto decoded = DecodeCompact(withBody(odd));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(ServerModeName(decoded->keys.modeByte), "");
}

TEST(CompactCode, ServerModeNames) {
  EXPECT_EQ(ServerModeName('L'), "LIGHT");
  EXPECT_EQ(ServerModeName('H'), "HEAVY");
  EXPECT_EQ(ServerModeName('l'), "");
  EXPECT_EQ(ServerModeName(0), "");
}

// Texts that are valid unless a case replaces one of them.
InviteTexts goodTexts() {
  return {.mode = "HEAVY",
          .roomHash = tk::kRoomHash,
          .adminPubkey = tk::kAdminPub,
          .rootKey = tk::kRoot,
          .dhPublic = tk::kDh,
          .discoveryUrl = ""};
}

TEST(CompactFromTexts, NamesTheFirstValueThatDoesNotEncode) {
  const std::string hash63(tk::kRoomHash.substr(0, 63));
  const std::string hash66 = std::string(tk::kRoomHash) + "00";
  const std::string key31 = Base64Encode(Bytes(31, 7));
  const std::string key33 = Base64Encode(Bytes(33, 7));
  const std::string urlSafe = Base64UrlEncode(Bytes(32, 0xfb)) + "=";
  const std::string unfilled(tk::kAdminPub.substr(0, 43));
  struct Case {
    const char* name;
    InviteTexts texts;
    std::string word;
  };
  auto with = [](auto change) {
    InviteTexts t = goodTexts();
    change(t);
    return t;
  };
  const Case cases[] = {
      {"mode", with([](InviteTexts& t) { t.mode = "MEDIUM"; }), "mode"},
      {"empty mode", with([](InviteTexts& t) { t.mode = ""; }), "mode"},
      {"mode before hash", with([](InviteTexts& t) { t.mode = "x"; t.roomHash = "zz"; }), "mode"},
      {"63 hex digits", with([&](InviteTexts& t) { t.roomHash = hash63; }), "room_hash"},
      {"66 hex digits", with([&](InviteTexts& t) { t.roomHash = hash66; }), "room_hash"},
      {"not hex", with([](InviteTexts& t) { t.roomHash = std::string_view(tk::kAdminPub); }), "room_hash"},
      {"hash before admin", with([](InviteTexts& t) { t.roomHash = ""; t.adminPubkey = ""; }), "room_hash"},
      {"31-byte admin", with([&](InviteTexts& t) { t.adminPubkey = key31; }), "admin"},
      {"33-byte admin", with([&](InviteTexts& t) { t.adminPubkey = key33; }), "admin"},
      {"base64url admin", with([&](InviteTexts& t) { t.adminPubkey = urlSafe; }), "admin"},
      {"admin without fill", with([&](InviteTexts& t) { t.adminPubkey = unfilled; }), "admin"},
      {"admin before root", with([](InviteTexts& t) { t.adminPubkey = ""; t.rootKey = ""; }), "admin"},
      {"root", with([&](InviteTexts& t) { t.rootKey = key31; }), "root"},
      {"root before dh", with([](InviteTexts& t) { t.rootKey = "?"; t.dhPublic = "?"; }), "root"},
      {"dh", with([&](InviteTexts& t) { t.dhPublic = key33; }), "dh"},
      {"empty dh", with([](InviteTexts& t) { t.dhPublic = ""; }), "dh"},
  };
  for (const auto& c : cases) {
    auto out = CompactFromTexts(c.texts);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().text(), c.word) << c.name;
  }
}

TEST(CompactFromTexts, AcceptsTheFormsOperatorsWrite) {
  const std::string upperHash = " " + text::ToUpperAscii(tk::kRoomHash) + "\t";
  struct Case {
    InviteTexts texts;
    std::uint8_t modeByte;
    std::string url;
  };
  auto with = [](auto change) {
    InviteTexts t = goodTexts();
    change(t);
    return t;
  };
  const std::string paddedKey = "\n" + std::string(tk::kAdminPub) + " \xc2\xa0";
  const Case cases[] = {
      {goodTexts(), 'H', ""},
      {with([](InviteTexts& t) { t.mode = "  light\n"; }), 'L', ""},
      {with([](InviteTexts& t) { t.mode = "Heavy"; }), 'H', ""},
      {with([&](InviteTexts& t) { t.roomHash = upperHash; }), 'H', ""},
      {with([&](InviteTexts& t) { t.adminPubkey = paddedKey; }), 'H', ""},
      // The body never ends in a slash, however many there were.
      {with([](InviteTexts& t) { t.discoveryUrl = " https://room.example/ "; }), 'H', "https://room.example"},
      {with([](InviteTexts& t) { t.discoveryUrl = "https://room.example//"; }), 'H', "https://room.example"},
      {with([](InviteTexts& t) { t.discoveryUrl = "https://room.example/a/"; }), 'H', "https://room.example/a"},
      {with([](InviteTexts& t) { t.discoveryUrl = "///"; }), 'H', ""},
  };
  for (const auto& c : cases) {
    auto out = CompactFromTexts(c.texts);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->keys.modeByte, c.modeByte);
    EXPECT_EQ(out->discoveryUrl, c.url);
    EXPECT_EQ(HexEncode(out->keys.roomHash), tk::kRoomHash);
    EXPECT_EQ(Base64Encode(out->keys.adminPublicKey), tk::kAdminPub);
    EXPECT_EQ(Base64Encode(out->keys.inviteRootKey), tk::kRoot);
    EXPECT_EQ(Base64Encode(out->keys.inviteDhKey), tk::kDh);
  }
  EXPECT_EQ(EncodeCompact(CompactFromTexts(goodTexts()).value()), tk::kCompactHeavy);
}

}  // namespace
}  // namespace vinu::keygen
