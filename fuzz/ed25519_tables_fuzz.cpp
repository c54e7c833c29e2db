// Our precomputed-table Ed25519 verification must give libsodium's answer for
// every (key, message, signature): a key table that accepted what libsodium
// refuses would let a forged handshake or queued frame in; one that refused
// what libsodium accepts would lock a device out.
//
// An input is either raw (mode byte even):
//   key (32 bytes) ‖ signature (64 bytes) ‖ message (the rest)
// or crafted from a seed (mode byte odd), so that signatures that hold, and
// the torsion and encoding corner cases where careless verifiers disagree, are
// reached without the fuzzer having to forge anything: an honest signature,
// then optionally a small-order point added to the key and/or to R (with S
// computed for the bent key, so it holds exactly when the torsion cancels),
// S + L, a flipped bit, or the key replaced by a small-order or non-canonical
// encoding. The answers compared: libsodium's crypto_sign_verify_detached,
// VerifyWithTable on a freshly built table, and VerifyCache in each of its
// ways of coming to a key's table.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ed25519_key_tables.h"
#include "fuzz_check.h"

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;
using namespace vinu::crypto::ed25519;


Bytes32 fromHex(const char* hex) {
  Bytes32 out{};
  FUZZ_CHECK(sodium_hex2bin(out.data(), out.size(), hex, 64, nullptr, nullptr, nullptr) == 0);
  return out;
}

// The encodings of the points of small order (and the non-canonical ones of
// y = 0 and y = 1), then keys with y at or above p.
const char* const kOddKeys[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
    "0100000000000000000000000000000000000000000000000000000000000080",  // identity, x sign set
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = 2^255 - 1
    "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // y = p + 3, sign set
};
// Points of order 4 and 8, added to keys and to R.
const char* const kTorsion[] = {
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};
const Bytes32 kOrder = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

Bytes32 scalarFrom(const std::string& text, std::uint8_t domain) {
  std::uint8_t wide[64];
  crypto_generichash(wide, sizeof wide, reinterpret_cast<const unsigned char*>(text.data()), text.size(), &domain, 1);
  Bytes32 s;
  crypto_core_ed25519_scalar_reduce(s.data(), wide);
  return s;
}

Bytes32 mulBase(const Bytes32& s) {
  Bytes32 p{};
  if (crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()) != 0) p = fromHex(kOddKeys[1]);
  return p;
}

Bytes32 add(const Bytes32& p, const Bytes32& q) {
  Bytes32 r{};
  FUZZ_CHECK(crypto_core_ed25519_add(r.data(), p.data(), q.data()) == 0);
  return r;
}

// k = SHA-512(R ‖ A ‖ M) mod L.
Bytes32 challenge(const std::uint8_t* r, const Bytes32& a, const std::string& m) {
  std::uint8_t wide[64];
  crypto_hash_sha512_state hs;
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, r, 32);
  crypto_hash_sha512_update(&hs, a.data(), 32);
  crypto_hash_sha512_update(&hs, reinterpret_cast<const unsigned char*>(m.data()), m.size());
  crypto_hash_sha512_final(&hs, wide);
  Bytes32 k;
  crypto_core_ed25519_scalar_reduce(k.data(), wide);
  return k;
}

struct Case {
  Bytes32 key;
  std::array<std::uint8_t, 64> sig;
  std::string message;
};

Case crafted(FuzzedDataProvider& in) {
  Case c;
  const std::string seedText = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 16));
  const Bytes32 a = scalarFrom(seedText, 1), r = scalarFrom(seedText, 2);
  const unsigned keyBend = in.ConsumeIntegralInRange(0, 3), rBend = in.ConsumeIntegralInRange(0, 3);
  const unsigned tamper = in.ConsumeIntegralInRange(0, 7);
  const std::size_t flipAt = in.ConsumeIntegral<std::uint16_t>();
  const std::size_t oddKey = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kOddKeys) - 1);
  c.message = in.ConsumeRemainingBytesAsString();

  c.key = mulBase(a);
  if (keyBend > 0) c.key = add(c.key, fromHex(kTorsion[keyBend - 1]));
  Bytes32 rPoint = mulBase(r);
  if (rBend > 0) rPoint = add(rPoint, fromHex(kTorsion[rBend - 1]));
  if (tamper == 1) c.key = fromHex(kOddKeys[oddKey]);
  // S = r + k·a: holds for the honest key, and for a bent key or R exactly
  // when the torsion left over vanishes.
  const Bytes32 k = challenge(rPoint.data(), c.key, c.message);
  Bytes32 ka, s;
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
  if (tamper == 2) {  // S + L: the same point, a non-canonical scalar
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      carry += s[i] + kOrder[i];
      s[i] = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
  }
  std::memcpy(c.sig.data(), rPoint.data(), 32);
  std::memcpy(c.sig.data() + 32, s.data(), 32);
  if (tamper == 3) c.sig[flipAt % 64] ^= static_cast<std::uint8_t>(1u << (flipAt / 64 % 8));
  if (tamper == 4) c.key[flipAt % 32] ^= static_cast<std::uint8_t>(1u << (flipAt / 32 % 8));
  if (tamper == 5) std::memcpy(c.sig.data(), fromHex(kTorsion[flipAt % std::size(kTorsion)]).data(), 32);
  return c;
}

template <class T>
std::string hex(const T& bytes) {
  std::string out;
  for (auto b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(static_cast<std::uint8_t>(b)));
    out += two;
  }
  return out;
}

Case raw(FuzzedDataProvider& in) {
  Case c{};
  const std::string key = in.ConsumeBytesAsString(32), sig = in.ConsumeBytesAsString(64);
  std::memcpy(c.key.data(), key.data(), key.size());
  std::memcpy(c.sig.data(), sig.data(), sig.size());
  c.message = in.ConsumeRemainingBytesAsString();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Case c = (in.ConsumeIntegral<std::uint8_t>() & 1) ? crafted(in) : raw(in);
  const auto* m = reinterpret_cast<const unsigned char*>(c.message.data());
  const bool reference = crypto_sign_verify_detached(c.sig.data(), m, c.message.size(), c.key.data()) == 0;

  auto table = BuildKeyTable(c.key);
  // A point of the prime-order subgroup always gets a table (mixed-order keys
  // get one too, though libsodium calls them no valid point); small-order and
  // non-canonical encodings never do.
  if (crypto_core_ed25519_is_valid_point(c.key.data()) == 1) FUZZ_CHECK(table != nullptr);
  for (const char* odd : kOddKeys)
    if (c.key == fromHex(odd)) FUZZ_CHECK(table == nullptr);
  const bool fast = table && VerifyWithTable(*table, vinu::ByteView(m, c.message.size()), c.sig);
  if (fast != reference) {
    std::fprintf(stderr, "libsodium %s, key table %s\nkey %s\nsig %s\nmessage %s\n", reference ? "accepts" : "refuses",
                 fast ? "accepts" : "refuses", hex(c.key).c_str(), hex(c.sig).c_str(), hex(c.message).c_str());
  }
  FUZZ_CHECK(fast == reference);
  if (reference) FUZZ_CHECK(table != nullptr);

  // A cache that learns keys from their successes, one that learns none, and
  // one told the key beforehand (which uses a table from the first check on,
  // refusals included).
  const vinu::ByteView msg(m, c.message.size());
  VerifyCache learning(4), strangers(4), told(4);
  told.Remember(c.key);
  for (int round = 0; round < 3; ++round) {
    FUZZ_CHECK(learning.Verify(c.key, msg, c.sig) == reference);
    FUZZ_CHECK(strangers.Verify(c.key, msg, c.sig, /*remember=*/false) == reference);
    FUZZ_CHECK(told.Verify(c.key, msg, c.sig) == reference);
  }
  FUZZ_CHECK(strangers.Tables() == 0);
  FUZZ_CHECK(told.Tables() == (table != nullptr ? 1u : 0u));
  return 0;
}
