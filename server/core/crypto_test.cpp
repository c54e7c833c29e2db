#include "core/crypto.h"

#include <gtest/gtest.h>

#include "core/encoding.h"

namespace vinu::crypto {
namespace {

Bytes hex(std::string_view h) { return HexDecode(h).value(); }

TEST(Digests, MatchPublishedVectors) {
  EXPECT_EQ(Sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Md5(AsBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 4231 test case 2 and RFC 2202 test case 2.
  EXPECT_EQ(HexEncode(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha1(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(HexEncode(HmacSha256(AsBytes(""), AsBytes(""))),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Digests, PiecewiseSha256MatchesTheVector) {
  // FIPS 180-2's two-block message, fed in uneven pieces.
  const std::string_view message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256Hasher h;
  h.Update(AsBytes(message.substr(0, 1)));
  h.Update(AsBytes(message.substr(1, 0)));
  h.Update(AsBytes(message.substr(1, 40)));
  h.Update(AsBytes(message.substr(41)));
  EXPECT_EQ(HexEncode(h.Final()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Ed25519, MatchesRfc8032AndRefusesTampering) {
  // RFC 8032 section 7.1, test 2 (one-byte message 0x72).
  auto pair = ed25519::FromSeed(hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(HexEncode(pair->publicKey), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string message = "\x72";
  auto sig = ed25519::Sign(pair->privateKey, AsBytes(message));
  ASSERT_TRUE(sig);
  EXPECT_EQ(HexEncode(*sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519::Verify(pair->publicKey, AsBytes(message), *sig));
  EXPECT_FALSE(ed25519::Verify(pair->publicKey, AsBytes("\x73"), *sig));
  auto bent = *sig;
  bent[10] ^= 1;
  EXPECT_FALSE(ed25519::Verify(pair->publicKey, AsBytes(message), bent));
  EXPECT_FALSE(ed25519::Verify(ByteView(pair->publicKey).first(31), AsBytes(message), *sig));
  EXPECT_FALSE(ed25519::Verify(pair->publicKey, AsBytes(message), ByteView(*sig).first(63)));

  // The 64-byte private form must carry its own public key.
  auto mismatched = pair->privateKey;
  mismatched[40] ^= 1;
  EXPECT_FALSE(ed25519::Sign(mismatched, AsBytes(message)));
  EXPECT_FALSE(ed25519::Sign(ByteView(pair->privateKey).first(32), AsBytes(message)));
}

TEST(Ed25519, RefusesDegenerateKeysAndSignatures) {
  auto pair = ed25519::FromSeed(hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  ASSERT_TRUE(pair);
  auto sig = ed25519::Sign(pair->privateKey, AsBytes("m"));
  ASSERT_TRUE(sig);
  // S + L: the same point equation holds, but the encoding is not canonical.
  auto highS = *sig;
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += highS[32 + i] + order[i];
    highS[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  // The identity point as a key with (identity, 0) as signature satisfies the
  // verification equation for every message: anyone could sign for that key.
  const Bytes identity = hex("0100000000000000000000000000000000000000000000000000000000000000");
  Bytes forged = identity;
  forged.resize(64, 0);
  struct Case {
    const char* name;
    ByteView key;
    ByteView signature;
  };
  const Case cases[] = {
      {"non-canonical S", pair->publicKey, highS},
      {"identity key, forged signature", identity, forged},
      {"identity key, real signature", identity, *sig},
  };
  for (const auto& c : cases) EXPECT_FALSE(ed25519::Verify(c.key, AsBytes("m"), c.signature)) << c.name;
  EXPECT_TRUE(ed25519::Verify(pair->publicKey, AsBytes("m"), *sig));
}

TEST(Ed25519, GeneratedPairsSignAndVerify) {
  auto a = ed25519::Generate();
  auto b = ed25519::Generate();
  EXPECT_NE(a.publicKey, b.publicKey);
  EXPECT_TRUE(std::equal(a.publicKey.begin(), a.publicKey.end(), a.privateKey.begin() + 32));
  auto sig = ed25519::Sign(a.privateKey, AsBytes("room"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519::Verify(a.publicKey, AsBytes("room"), *sig));
  EXPECT_FALSE(ed25519::Verify(b.publicKey, AsBytes("room"), *sig));
}

TEST(X25519, DerivesRfc7748PublicKey) {
  auto pub = x25519::PublicFromPrivate(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(HexEncode(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto pair = x25519::Generate();
  EXPECT_EQ(x25519::PublicFromPrivate(pair.privateKey).value(), pair.publicKey);
}

TEST(EcdsaP256, SignsVerifiesAndRoundTripsPem) {
  auto key = EcdsaP256Key::Generate();
  auto sig = key.SignSha256Raw(AsBytes("payload"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(key.VerifySha256Raw(AsBytes("payload"), *sig));
  EXPECT_FALSE(key.VerifySha256Raw(AsBytes("payloaD"), *sig));

  auto again = EcdsaP256Key::FromPem(key.PrivateKeyPkcs8Pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->X(), key.X());
  EXPECT_EQ(again->Y(), key.Y());
  EXPECT_TRUE(again->VerifySha256Raw(AsBytes("payload"), *sig));
  EXPECT_FALSE(EcdsaP256Key::FromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(AesGcm, MatchesKnownVectorAndDetectsTampering) {
  // A published vector (all-zero 256-bit key, nonce and 16-byte message) pins the
  // cipher and tag layout to what other implementations produce, not just to
  // our own seal and open agreeing with each other.
  Bytes key(32, 0), nonce(12, 0), plain(16, 0);
  auto sealed = AesGcmSeal(key, nonce, plain, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(HexEncode(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  auto withAad = AesGcmSeal(key, nonce, AsBytes("secret"), AsBytes("header"));
  ASSERT_TRUE(withAad);
  auto opened = AesGcmOpen(key, nonce, *withAad, AsBytes("header"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(AsText(*opened), "secret");
  EXPECT_FALSE(AesGcmOpen(key, nonce, *withAad, AsBytes("headeR")));
  auto bent = *withAad;
  bent[0] ^= 1;
  EXPECT_FALSE(AesGcmOpen(key, nonce, bent, AsBytes("header")));
  EXPECT_FALSE(AesGcmOpen(key, nonce, ByteView(*withAad).first(10), AsBytes("header")));
  EXPECT_FALSE(AesGcmSeal(ByteView(key).first(16), nonce, plain, {}));
}

TEST(Argon2id, MatchesReferenceVector) {
  // From the reference implementation's own tests: t=2, m=64 MiB, p=1.
  auto out = Argon2id(AsBytes("password"), AsBytes("somesalt"), {2, 1 << 16, 1, 32});
  ASSERT_TRUE(out);
  EXPECT_EQ(HexEncode(*out), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
  auto twoLanes = Argon2id(AsBytes("password"), AsBytes("somesalt"), {1, 64, 2, 16});
  ASSERT_TRUE(twoLanes);
  EXPECT_EQ(twoLanes->size(), 16u);
  EXPECT_FALSE(Argon2id(AsBytes("password"), AsBytes("short"), {1, 64, 1, 32}));  // salt under 8 bytes
}

TEST(Helpers, ConstantTimeEqualAndWipe) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  EXPECT_TRUE(ConstantTimeEqual(AsBytes(""), AsBytes("")));
  Bytes secret = ToBytes("key material");
  SecureWipe(secret);
  EXPECT_EQ(secret, Bytes(12, 0));
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
  // The fallible form fills the whole buffer (an unfilled tail would stay zero).
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(TryFillRandom(a));
  ASSERT_TRUE(TryFillRandom(b));
  EXPECT_NE(a, b);
  EXPECT_NE(HexEncode(ByteView(a).last(16)), std::string(32, '0'));
  EXPECT_TRUE(TryFillRandom(std::span<std::uint8_t>()));
}

}  // namespace
}  // namespace vinu::crypto
