/*
 * Writes room.env files into a temporary directory and checks what readSecrets makes of them:
 * which it accepts, which message it gives for the others, and which values it keeps. Each test
 * starts from a fresh set of matching random keys, renders them as KEY=VALUE lines, and then
 * alters or extends that text. The last test checks the call access key derivation against a fixed
 * result, because the generated files take that key from the same function readSecrets uses.
 */
#include "home/secrets.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "home/installation_fixture_test_util.h"

namespace vinu::home {
namespace {

using testutil::readAll;
using testutil::writeAll;

// A valid room.env of a fresh room, made by hand from its keys.
struct roomKeys {
  // Both halves must come from one pair: readSecrets wants a 64-byte private key whose last 32
  // bytes equal the public key.
  crypto::ed25519::KeyPair admin = crypto::ed25519::Generate();
  Bytes root = crypto::RandomBytes(32);
  // Random bytes will do here, since readSecrets checks this key's base64 and its length of 32 but
  // nothing else.
  Bytes dh = crypto::RandomBytes(32);

  std::map<std::string, std::string> lines() const {
    return {{"ADMIN_PUBKEY_B64", Base64Encode(admin.publicKey)},
            {"ADMIN_PRIVKEY_B64", Base64Encode(admin.privateKey)},
            {"ROOM_HASH", crypto::Sha256Hex(admin.publicKey)},
            {"INVITE_ROOT_KEY_B64", Base64Encode(root)},
            {"INVITE_DH_PUBLIC_B64", Base64Encode(dh)},
            {"CALLS_ACCESS_KEY_B64", CallAccessKeyB64(AsText(root))},
            {"SERVER_MODE", "LIGHT"}};
  }
};

// The last line gets its line end too, so a test can append further lines directly.
std::string render(const std::map<std::string, std::string>& lines, std::string_view end = "\n") {
  std::string out;
  for (const auto& [k, v] : lines) out += k + "=" + v + std::string(end);
  return out;
}

TEST(ReadSecrets, RefusesEachBadFileWithItsMessage) {
  const roomKeys keys;
  const auto good = keys.lines();
  // A second well-formed pair, so that a mixed file passes the length checks and fails at the
  // comparison of the two halves.
  const roomKeys other;
  // The value is a std::string so that one with a NUL byte reaches the file whole.
  auto with = [&](const char* key, std::string value) {
    auto l = good;
    l[key] = std::move(value);
    return render(l);
  };
  // Get gives an absent key as empty, so a missing key ends in the same message as a malformed
  // one.
  auto without = [&](const char* key) {
    auto l = good;
    l.erase(key);
    return render(l);
  };
  // Changing the first character alters the first byte but not the length: the text still decodes
  // to 32 bytes, passes the format check, and fails against the derived key.
  std::string flipped = Base64Encode(keys.root);
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // "" when accepted
  };
  // readSecrets stops at its first failure, so a bad case must leave everything checked earlier
  // valid. The 33-byte key encodes to 44 characters, as 32 bytes do with padding, so the decoded
  // size has to be what refuses it.
  const Case cases[] = {
      {"plain", render(good), ""},
      {"CR LF, comments, blank lines and indentation",
       "# room\r\n\r\n   \r\n" + render(good, "\r\n") + "  # end\r\n  EXTRA = spaced  \r\n", ""},
      {"no final line end", render(good) + "ROOM_ID=x", ""},
      {"empty value given again", "ROOM_ID=\n" + render(good) + "ROOM_ID=label\n", ""},
      {"value with =", render(good) + "JOIN_URL=https://x/i/#a=b\n", ""},
      {"repeated key", render(good) + "SERVER_MODE=LIGHT\n", "invalid private room.env"},
      {"line without =", render(good) + "JUST TEXT\n", "invalid private room.env"},
      {"short public key", with("ADMIN_PUBKEY_B64", Base64Encode(crypto::RandomBytes(31))), "invalid room signing keys"},
      {"public key not base64", with("ADMIN_PUBKEY_B64", "not base64!"), "invalid room signing keys"},
      {"no private key", without("ADMIN_PRIVKEY_B64"), "invalid room signing keys"},
      {"keys of two rooms", with("ADMIN_PRIVKEY_B64", Base64Encode(other.admin.privateKey)), "room signing keys do not match"},
      {"upper-case room hash", with("ROOM_HASH", text::ToUpperAscii(crypto::Sha256Hex(keys.admin.publicKey))),
       "room hash does not match signing key"},
      {"no root key", without("INVITE_ROOT_KEY_B64"), "invalid INVITE_ROOT_KEY_B64"},
      {"DH key with a NUL byte", with("INVITE_DH_PUBLIC_B64", std::string("AAAA\0AAAA", 9)), "invalid INVITE_DH_PUBLIC_B64"},
      {"DH key of 33 bytes", with("INVITE_DH_PUBLIC_B64", Base64Encode(crypto::RandomBytes(33))), "invalid INVITE_DH_PUBLIC_B64"},
      {"call key unpadded", with("CALLS_ACCESS_KEY_B64", Base64UrlEncode(keys.root)), "invalid CALLS_ACCESS_KEY_B64"},
      {"call key of another root", with("CALLS_ACCESS_KEY_B64", flipped), "call capability does not match room root"},
      {"HEAVY", with("SERVER_MODE", "HEAVY"),
       "native prototype supports LIGHT only; HEAVY requires a separate storage implementation"},
      {"lower-case light", with("SERVER_MODE", "light"),
       "native prototype supports LIGHT only; HEAVY requires a separate storage implementation"},
  };
  vinu::testutil::TempDir tmp;
  for (const auto& c : cases) {
    writeAll(tmp / "room.env", c.text);
    auto r = readSecrets(tmp / "room.env");
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->Get("ROOM_HASH"), good.at("ROOM_HASH")) << c.name;
    } else {
      // Has to be an ASSERT: the next line reads the error, which an accepted file does not have.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

TEST(ReadSecrets, KeepsEveryKeyAndValueAsWritten) {
  const roomKeys keys;
  vinu::testutil::TempDir tmp;
  writeAll(tmp / "room.env", render(keys.lines()) + "ROOM_ID= spaced label\nJOIN_APP=vinu://join/VINU1.x==\n");
  auto r = readSecrets(tmp / "room.env");
  ASSERT_TRUE(r) << r.error().text();
  // Trimming applies to the whole line, not to the value, so the space after the equals sign
  // stays.
  EXPECT_EQ(r->Get("ROOM_ID"), " spaced label");
  EXPECT_EQ(r->Get("JOIN_APP"), "vinu://join/VINU1.x==");
  // Seven rendered keys and the two added make 9.
  EXPECT_EQ(r->values.size(), keys.lines().size() + 2);
  EXPECT_EQ(r->Get("ABSENT"), "");
}

TEST(ReadSecrets, LineLengthLimitCountsTheLineEnd) {
  const roomKeys keys;
  vinu::testutil::TempDir tmp;
  // Valid lines come first, so the limit is shown to count from the start of a line, not of the
  // file.
  const std::string head = render(keys.lines());
  struct Case {
    std::string tail;
    bool ok;
  };
  const std::string comment65535 = "#" + std::string(65534, 'x');
  const Case cases[] = {
      {comment65535 + "\n", true},           // 65,536 bytes with its line end
      {comment65535 + "x\n", false},         // 65,537
      {comment65535 + "x", true},            // the last line, without a line end
      {comment65535 + "xx", false},
      {comment65535 + "\r\n", false},        // the CR counts
  };
  for (const auto& c : cases) {
    writeAll(tmp / "room.env", head + c.tail);
    auto r = readSecrets(tmp / "room.env");
    EXPECT_EQ(r.has_value(), c.ok) << c.tail.size();
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().text(), "room.env line too long");
    }
  }
}

// The comments come to about 1.3 MB, read in chunks of 16,384 bytes, so lines get split across
// chunks and must be joined again. In the second file the first ROOM_ID is stored and the next one
// is already refused.
TEST(ReadSecrets, LongFiles) {
  const roomKeys keys;
  vinu::testutil::TempDir tmp;
  std::string comments;
  for (int i = 0; i < 100000; ++i) comments += "# note " + std::to_string(i) + "\n";
  writeAll(tmp / "room.env", comments + render(keys.lines()));
  EXPECT_TRUE(readSecrets(tmp / "room.env"));

  std::string repeats = render(keys.lines());
  for (int i = 0; i < 100000; ++i) repeats += "ROOM_ID=r\n";
  writeAll(tmp / "room.env", repeats);
  auto r = readSecrets(tmp / "room.env");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid private room.env");
}

// A changed label would pass the other tests, where both sides of the comparison would change
// together; the fixed text here catches it.
TEST(CallAccessKey, IsTheHashOfLabelAndRoot) {
  // Computed independently: printf 'VINU call access v1' followed by 32 zero
  // bytes | sha256sum | xxd -r -p | base64.
  const std::string zeros(32, '\0');
  EXPECT_EQ(CallAccessKeyB64(zeros), "EXfWDbhfCDjaoVN5vi6iX4kOEzuLp7R4wfbFFePQVzL=");
}

}  // namespace
}  // namespace vinu::home
