// A fixed-seed differential run of the key tables against libsodium: a few
// thousand cases drawn from the families where Ed25519 verifiers part ways,
// the same cases on every run, so that a disagreement found once is found
// again. Each case is checked three ways against crypto_sign_verify_detached:
// a table built for the key, and a shared VerifyCache that knows the pool's
// keys (and so checks them with tables) and learns the keys it sees verify.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/ed25519_key_tables.h"
#include "core/encoding.h"

namespace vinu::crypto::ed25519 {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;
using Sig = std::array<std::uint8_t, 64>;

Bytes32 fromHex(std::string_view hex) {
  Bytes32 out{};
  auto b = HexDecode(hex).value();
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

const Bytes32 kOrder = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
// Points of order 2, 4 and 8.
const Bytes32 kTorsion[] = {fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
                            fromHex("0000000000000000000000000000000000000000000000000000000000000080"),
                            fromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
                            fromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85")};
// Small-order keys and encodings with y at or above p.
const Bytes32 kOddKeys[] = {fromHex("0100000000000000000000000000000000000000000000000000000000000000"),
                            fromHex("0000000000000000000000000000000000000000000000000000000000000000"),
                            fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
                            fromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
                            fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
                            fromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
                            fromHex("0100000000000000000000000000000000000000000000000000000000000080"),
                            fromHex("f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")};

class Cases {
 public:
  explicit Cases(std::uint64_t seed) : rng_(seed) {}

  template <std::size_t N>
  std::array<std::uint8_t, N> bytes() {
    std::array<std::uint8_t, N> out;
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  Bytes32 scalar() {
    const auto wide = bytes<64>();
    Bytes32 s;
    crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
    return s;
  }
  std::string message() {
    std::string m(below(200), '\0');
    for (char& c : m) c = static_cast<char>(rng_());
    return m;
  }

 private:
  std::mt19937_64 rng_;
};

Bytes32 mulBase(const Bytes32& s) {
  Bytes32 p;
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()), 0);
  return p;
}

Bytes32 add(const Bytes32& p, const Bytes32& q) {
  Bytes32 r;
  EXPECT_EQ(crypto_core_ed25519_add(r.data(), p.data(), q.data()), 0);
  return r;
}

// (R, r + k·a) with k = SHA-512(R ‖ key ‖ m) mod L.
Sig craft(const Bytes32& a, const Bytes32& key, const Bytes32& r, const Bytes32& rField, const std::string& m) {
  std::uint8_t wide[64];
  crypto_hash_sha512_state hs;
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, rField.data(), 32);
  crypto_hash_sha512_update(&hs, key.data(), 32);
  crypto_hash_sha512_update(&hs, reinterpret_cast<const unsigned char*>(m.data()), m.size());
  crypto_hash_sha512_final(&hs, wide);
  Bytes32 k, ka, s;
  crypto_core_ed25519_scalar_reduce(k.data(), wide);
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
  Sig sig;
  std::memcpy(sig.data(), rField.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  return sig;
}

struct Signer {
  Bytes32 a;    // secret scalar
  Bytes32 key;  // a·B, possibly plus a torsion point
};

struct Family {
  const char* name;
  // Makes one case from a signer of the pool; the key may be replaced.
  void (*make)(Cases&, const Signer&, Bytes32& key, Sig& sig, std::string& m);
  bool bothAnswers;  // the family must reach acceptance and refusal
  int accepted = 0, refused = 0;
};

void honestCase(Cases& c, const Signer& s, Bytes32& key, Sig& sig, std::string& m) {
  m = c.message();
  key = s.key;
  const Bytes32 r = c.scalar();
  sig = craft(s.a, key, r, mulBase(r), m);
}

}  // namespace

TEST(Ed25519KeyTablesDifferential, FixedSeedMixedCasesGiveLibsodiumsAnswers) {
  ASSERT_GE(sodium_init(), 0);
  Cases c(20240611);

  // Twelve honest signers and twelve whose keys carry a torsion point.
  std::vector<Signer> pool;
  for (int i = 0; i < 24; ++i) {
    Signer s{c.scalar(), {}};
    s.key = mulBase(s.a);
    if (i >= 12) s.key = add(s.key, kTorsion[static_cast<std::size_t>(i) % std::size(kTorsion)]);
    pool.push_back(s);
  }

  Family families[] = {
      {"honest", honestCase, false},
      {"bit flipped in the signature",
       [](Cases& c, const Signer& s, Bytes32& key, Sig& sig, std::string& m) {
         honestCase(c, s, key, sig, m);
         sig[c.below(64)] ^= static_cast<std::uint8_t>(1u << c.below(8));
       },
       false},
      {"bit flipped in the key",
       [](Cases& c, const Signer& s, Bytes32& key, Sig& sig, std::string& m) {
         honestCase(c, s, key, sig, m);
         key[c.below(32)] ^= static_cast<std::uint8_t>(1u << c.below(8));
       },
       false},
      {"another message",
       [](Cases& c, const Signer& s, Bytes32& key, Sig& sig, std::string& m) {
         honestCase(c, s, key, sig, m);
         m += static_cast<char>(c.below(256));
       },
       false},
      {"S + L",
       [](Cases& c, const Signer& s, Bytes32& key, Sig& sig, std::string& m) {
         honestCase(c, s, key, sig, m);
         unsigned carry = 0;
         for (std::size_t i = 0; i < 32; ++i) {
           carry += sig[32 + i] + kOrder[i];
           sig[32 + i] = static_cast<std::uint8_t>(carry);
           carry >>= 8;
         }
       },
       false},
      {"R bent by a torsion point",
       [](Cases& c, const Signer& s, Bytes32& key, Sig& sig, std::string& m) {
         m = c.message();
         key = s.key;
         const Bytes32 r = c.scalar();
         sig = craft(s.a, key, r, add(mulBase(r), kTorsion[c.below(std::size(kTorsion))]), m);
       },
       true},
      {"R of small order",
       [](Cases& c, const Signer& s, Bytes32& key, Sig& sig, std::string& m) {
         m = c.message();
         key = s.key;
         sig = craft(s.a, key, Bytes32{}, kTorsion[c.below(std::size(kTorsion))], m);
       },
       false},
      {"small-order or non-canonical key",
       [](Cases& c, const Signer& s, Bytes32& key, Sig& sig, std::string& m) {
         honestCase(c, s, key, sig, m);
         key = kOddKeys[c.below(std::size(kOddKeys))];
       },
       false},
      {"random key",
       [](Cases& c, const Signer& s, Bytes32& key, Sig& sig, std::string& m) {
         honestCase(c, s, key, sig, m);
         key = c.bytes<32>();
       },
       false},
  };

  // The cache knows the pool's keys from the start, as the server knows its
  // admitted devices, so refusals go through their tables too.
  VerifyCache cache(32);
  for (const Signer& s : pool) cache.Remember(s.key);
  std::map<Bytes32, std::shared_ptr<const KeyTable>> tables;
  for (int n = 0; n < 3000; ++n) {
    Family& f = families[c.below(std::size(families))];
    const Signer& signer = pool[c.below(pool.size())];
    Bytes32 key;
    Sig sig;
    std::string m;
    f.make(c, signer, key, sig, m);
    const ByteView msg = AsBytes(m);

    const bool reference = crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0;
    auto it = tables.find(key);
    if (it == tables.end()) it = tables.emplace(key, BuildKeyTable(key)).first;
    const bool table = it->second && VerifyWithTable(*it->second, msg, sig);
    const bool cached = cache.Verify(key, msg, sig);
    EXPECT_EQ(table, reference) << f.name << " key=" << HexEncode(key) << " sig=" << HexEncode(sig)
                                << " m=" << HexEncode(msg);
    EXPECT_EQ(cached, reference) << f.name << " (cache) key=" << HexEncode(key) << " sig=" << HexEncode(sig)
                                 << " m=" << HexEncode(msg);
    ++(reference ? f.accepted : f.refused);
  }

  // The run reached what it is meant to compare: honest signatures hold (all
  // of them for honest keys, some for torsion-bearing ones), tampered ones fail,
  // and the families that can go either way went both ways; the cache built
  // tables for the repeat signers.
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    EXPECT_GT(f.accepted + f.refused, 150);
    if (f.bothAnswers) {
      EXPECT_GT(f.accepted, 0);
      EXPECT_GT(f.refused, 0);
    }
  }
  EXPECT_GT(families[0].accepted, families[0].refused);
  EXPECT_GT(families[0].refused, 0) << "torsion-bearing keys fail for most messages";
  for (std::size_t i = 1; i < std::size(families); ++i) {
    if (!families[i].bothAnswers) {
      EXPECT_EQ(families[i].accepted, 0) << families[i].name;
    }
  }
  EXPECT_GT(cache.Tables(), 0u);
}

}  // namespace vinu::crypto::ed25519
