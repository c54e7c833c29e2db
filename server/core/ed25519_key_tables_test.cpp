#include "core/ed25519_key_tables.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/crypto.h"
#include "core/encoding.h"

namespace vinu::crypto::ed25519 {
namespace {

const bool kSodiumReady = sodium_init() >= 0;

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

Point pointOf(std::string_view hexText) {
  Point p{};
  auto b = HexDecode(hexText).value();
  std::copy(b.begin(), b.end(), p.begin());
  return p;
}

// Points of order 4 and 8: adding them to a key or to R makes the inputs on
// which careless verifiers disagree.
const Point kOrder4 = pointOf("0000000000000000000000000000000000000000000000000000000000000000");
const Point kOrder8 = pointOf("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");

Scalar randomScalar() {
  Scalar s;
  crypto_core_ed25519_scalar_random(s.data());
  return s;
}

// k = SHA-512(R ‖ A ‖ M) mod L.
Scalar challenge(const Point& r, const Point& a, std::string_view m) {
  std::uint8_t wide[64];
  crypto_hash_sha512_state hs;
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, r.data(), 32);
  crypto_hash_sha512_update(&hs, a.data(), 32);
  crypto_hash_sha512_update(&hs, reinterpret_cast<const unsigned char*>(m.data()), m.size());
  crypto_hash_sha512_final(&hs, wide);
  Scalar k;
  crypto_core_ed25519_scalar_reduce(k.data(), wide);
  return k;
}

// A signature (rField, r + k·a) for key field `key` whose secret scalar is
// `a`: valid for honest inputs, and for torsion-bent keys or R fields valid
// exactly when the torsion parts cancel.
Signature craft(const Scalar& a, const Point& key, const Scalar& r, const Point& rField, std::string_view m) {
  const Scalar k = challenge(rField, key, m);
  Scalar ka, s;
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
  Signature sig;
  std::copy(rField.begin(), rField.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

Point mulBase(const Scalar& s) {
  Point p;
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()), 0);
  return p;
}

Point addPoints(const Point& p, const Point& q) {
  Point r;
  EXPECT_EQ(crypto_core_ed25519_add(r.data(), p.data(), q.data()), 0);
  return r;
}

// The table must give libsodium's answer on every input; counts the outcomes
// so that a case family proves it exercised both.
struct Tally {
  int accepted = 0, refused = 0;
  void check(const Point& key, std::string_view m, const Signature& sig, const std::string& what) {
    const bool reference = Verify(key, AsBytes(m), sig);
    auto table = BuildKeyTable(key);
    const bool fast = table && VerifyWithTable(*table, AsBytes(m), sig);
    EXPECT_EQ(fast, reference) << what << " key=" << HexEncode(key) << " sig=" << HexEncode(sig);
    ++(reference ? accepted : refused);
  }
};

TEST(Ed25519KeyTables, TorsionPointsAreWhatTheTestsAssume) {
  ASSERT_TRUE(kSodiumReady);
  for (const Point& t : {kOrder4, kOrder8}) {
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(t.data()), 0) << "small order is refused as a point";
    EXPECT_EQ(BuildKeyTable(t), nullptr);
    Point twice = addPoints(t, t), four = addPoints(twice, twice), eight = addPoints(four, four);
    EXPECT_EQ(HexEncode(eight), "0100000000000000000000000000000000000000000000000000000000000000");
  }
}

TEST(Ed25519KeyTables, AgreeWithPlainVerificationOnHonestAndTamperedSignatures) {
  std::mt19937 rng(7);
  Tally t;
  for (int n = 0; n < 200; ++n) {
    const KeyPair pair = Generate();
    const std::string m = "message " + std::to_string(n) + std::string(static_cast<std::size_t>(n % 97), 'x');
    Signature sig = Sign(pair.privateKey, AsBytes(m)).value();
    t.check(pair.publicKey, m, sig, "honest");
    Signature bent = sig;
    bent[rng() % 64] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    t.check(pair.publicKey, m, bent, "bit flipped");
    t.check(pair.publicKey, m + "!", sig, "other message");
  }
  EXPECT_EQ(t.accepted, 200);
  EXPECT_EQ(t.refused, 400);
}

TEST(Ed25519KeyTables, AgreeOnNonCanonicalScalarsAndKeys) {
  const KeyPair pair = Generate();
  Signature sig = Sign(pair.privateKey, AsBytes("m")).value();
  Tally t;
  // S + L and S with the top bits set.
  const auto order = HexDecode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010").value();
  Signature highS = sig;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += highS[32 + i] + order[i];
    highS[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  t.check(pair.publicKey, "m", highS, "S + L");
  Signature topS = sig;
  topS[63] |= 0xe0;
  t.check(pair.publicKey, "m", topS, "top bits of S");
  // y = p + 1 (the identity written the long way) and y = p - 1 + 2^255 sign.
  for (const char* key : {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                          "0100000000000000000000000000000000000000000000000000000000000080",
                          "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    EXPECT_EQ(BuildKeyTable(pointOf(key)), nullptr) << key;
    t.check(pointOf(key), "m", sig, key);
  }
  // Random strings as keys: about half are on the curve.
  int onCurve = 0;
  for (int n = 0; n < 64; ++n) {
    Point key;
    randombytes_buf(key.data(), key.size());
    onCurve += BuildKeyTable(key) != nullptr;
    t.check(key, "m", sig, "random key");
  }
  EXPECT_GT(onCurve, 10);
  EXPECT_EQ(t.accepted, 0);
}

TEST(Ed25519KeyTables, AgreeWhenKeysAndNoncesCarryTorsion) {
  // Key a·B + T signs with S = r + k·a: the equation leaves -k·T over, so the
  // signature holds only for messages whose k kills T. R fields bent by a
  // torsion point, or made of one alone, are refused unless they cancel, and
  // a small-order R is refused even then.
  Tally mixedKey, bentR, smallR;
  for (int n = 0; n < 160; ++n) {
    const Point& torsion = n % 2 ? kOrder8 : kOrder4;
    const Scalar a = randomScalar(), r = randomScalar();
    const Point key = addPoints(mulBase(a), torsion);
    const std::string m = "torsion " + std::to_string(n);
    mixedKey.check(key, m, craft(a, key, r, mulBase(r), m), "mixed-order key");
    bentR.check(key, m, craft(a, key, r, addPoints(mulBase(r), torsion), m), "R + T");
    Scalar zero{};
    smallR.check(key, m, craft(a, key, zero, torsion, m), "R of small order");
  }
  EXPECT_GT(mixedKey.accepted, 0);
  EXPECT_GT(mixedKey.refused, 0);
  EXPECT_GT(bentR.accepted, 0);
  EXPECT_GT(bentR.refused, 0);
  EXPECT_EQ(smallR.accepted, 0);
}

TEST(Ed25519KeyTables, CacheBuildsTablesForRepeatSignersWithinItsCapacity) {
  VerifyCache cache(2);
  const KeyPair a = Generate(), b = Generate(), c = Generate();
  const auto sigA = Sign(a.privateKey, AsBytes("a")).value();
  const auto sigB = Sign(b.privateKey, AsBytes("b")).value();
  const auto sigC = Sign(c.privateKey, AsBytes("c")).value();

  EXPECT_FALSE(cache.Verify(a.publicKey, AsBytes("a"), sigB)) << "a refusal remembers nothing";
  EXPECT_TRUE(cache.Verify(a.publicKey, AsBytes("a"), sigA));
  EXPECT_EQ(cache.Tables(), 0u) << "one success is not yet a repeat signer";
  EXPECT_TRUE(cache.Verify(a.publicKey, AsBytes("a"), sigA));
  EXPECT_EQ(cache.Tables(), 1u);
  EXPECT_FALSE(cache.Verify(a.publicKey, AsBytes("x"), sigA)) << "the table refuses like the plain check";
  EXPECT_FALSE(cache.Verify(a.publicKey, AsBytes("a"), sigB));

  EXPECT_TRUE(cache.Verify(b.publicKey, AsBytes("b"), sigB));
  EXPECT_TRUE(cache.Verify(b.publicKey, AsBytes("b"), sigB));
  EXPECT_EQ(cache.Tables(), 2u);
  EXPECT_TRUE(cache.Verify(c.publicKey, AsBytes("c"), sigC));  // pushes out a, the least recent
  EXPECT_EQ(cache.Tables(), 1u);
  EXPECT_TRUE(cache.Verify(a.publicKey, AsBytes("a"), sigA));
  EXPECT_EQ(cache.Tables(), 0u) << "a came back as new and pushed out b";
  EXPECT_FALSE(cache.Verify(ByteView(a.publicKey).first(31), AsBytes("a"), sigA));
  EXPECT_FALSE(cache.Verify(a.publicKey, AsBytes("a"), ByteView(sigA).first(63)));
}

// Strangers' signatures are checked without leaving a trace: however many
// new keys verify unremembered, the known keys keep their tables.
TEST(Ed25519KeyTables, CacheKeepsKnownKeysAgainstStrangers) {
  VerifyCache cache(2);
  const KeyPair a = Generate();
  const auto sigA = Sign(a.privateKey, AsBytes("a")).value();
  cache.Remember(a.publicKey);
  EXPECT_TRUE(cache.Verify(a.publicKey, AsBytes("a"), sigA, /*remember=*/false));
  EXPECT_EQ(cache.Tables(), 1u) << "a remembered key builds its table at its next check";
  for (int i = 0; i < 5; ++i) {
    const KeyPair stranger = Generate();
    const auto sig = Sign(stranger.privateKey, AsBytes("s")).value();
    EXPECT_TRUE(cache.Verify(stranger.publicKey, AsBytes("s"), sig, /*remember=*/false));
    EXPECT_TRUE(cache.Verify(stranger.publicKey, AsBytes("s"), sig, /*remember=*/false));
    EXPECT_FALSE(cache.Verify(stranger.publicKey, AsBytes("t"), sig, /*remember=*/false));
  }
  EXPECT_EQ(cache.Tables(), 1u);
  EXPECT_TRUE(cache.Verify(a.publicKey, AsBytes("a"), sigA, /*remember=*/false));
}

TEST(Ed25519KeyTables, CacheSharedByThreadsWhileKeysComeAndGo) {
  // Six signers through a cache of three: tables are built, used and pushed
  // out while other threads look them up.
  VerifyCache cache(3);
  std::vector<KeyPair> keys(6);
  std::vector<Signature> sigs;
  for (auto& k : keys) {
    k = Generate();
    sigs.push_back(Sign(k.privateKey, AsBytes("shared")).value());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 60; ++n) {
        const std::size_t i = static_cast<std::size_t>((n * 7 + t) % 6);
        if (!cache.Verify(keys[i].publicKey, AsBytes("shared"), sigs[i])) ++wrong;
        if (cache.Verify(keys[i].publicKey, AsBytes("shared"), sigs[(i + 1) % 6])) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.Tables(), 3u);
}

}  // namespace
}  // namespace vinu::crypto::ed25519
