#include "core/ed25519_key_tables.h"

#include <gmp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/crypto.h"

namespace vinu::crypto::ed25519 {

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, points of the curve
// -x² + y² = 1 + d·x²·y² in extended coordinates (X:Y:Z:T), x = X/Z, y = Y/Z,
// T = XY/Z. Everything here handles public data only (keys, signatures,
// messages), so it is written for speed, not constant time.
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask = (u64{1} << 51) - 1;

// Limbs stay below 2^52 after every operation except add and subToMul. add's
// result is below 2^53 and only ever feeds mul, sq or sub; subToMul's is below
// 2^54 and only feeds mul, which takes limbs up to 2^54 without overflow.
struct Fe {
  u64 v[5];
};

constexpr Fe kZero{{0, 0, 0, 0, 0}};
constexpr Fe kOne{{1, 0, 0, 0, 0}};

Fe carry(Fe a) {
  u64 c;
  c = a.v[0] >> 51, a.v[0] &= kMask, a.v[1] += c;
  c = a.v[1] >> 51, a.v[1] &= kMask, a.v[2] += c;
  c = a.v[2] >> 51, a.v[2] &= kMask, a.v[3] += c;
  c = a.v[3] >> 51, a.v[3] &= kMask, a.v[4] += c;
  c = a.v[4] >> 51, a.v[4] &= kMask, a.v[0] += 19 * c;
  c = a.v[0] >> 51, a.v[0] &= kMask, a.v[1] += c;
  return a;
}

Fe add(const Fe& a, const Fe& b) {
  return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a + 4p - b, for b's limbs below 2^53.
Fe sub(const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = (u64{1} << 53) - 76, k4p = (u64{1} << 53) - 4;
  return carry(Fe{{a.v[0] + k4p0 - b.v[0], a.v[1] + k4p - b.v[1], a.v[2] + k4p - b.v[2], a.v[3] + k4p - b.v[3],
                   a.v[4] + k4p - b.v[4]}});
}

Fe neg(const Fe& a) { return sub(kZero, a); }

// a + 4p - b without the carry, for a result that only feeds mul: its limbs
// stay below 2^54, which mul takes without overflow.
Fe subToMul(const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = (u64{1} << 53) - 76, k4p = (u64{1} << 53) - 4;
  return Fe{{a.v[0] + k4p0 - b.v[0], a.v[1] + k4p - b.v[1], a.v[2] + k4p - b.v[2], a.v[3] + k4p - b.v[3],
             a.v[4] + k4p - b.v[4]}};
}

Fe reduceWide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe out;
  r1 += static_cast<u64>(r0 >> 51), out.v[0] = static_cast<u64>(r0) & kMask;
  r2 += static_cast<u64>(r1 >> 51), out.v[1] = static_cast<u64>(r1) & kMask;
  r3 += static_cast<u64>(r2 >> 51), out.v[2] = static_cast<u64>(r2) & kMask;
  r4 += static_cast<u64>(r3 >> 51), out.v[3] = static_cast<u64>(r3) & kMask;
  const u64 c = static_cast<u64>(r4 >> 51);
  out.v[4] = static_cast<u64>(r4) & kMask;
  out.v[0] += 19 * c;
  out.v[1] += out.v[0] >> 51;
  out.v[0] &= kMask;
  return out;
}

Fe mul(const Fe& a, const Fe& b) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const u64 b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const u64 b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  const u128 r0 = u128(a0) * b0 + u128(a1) * b4_19 + u128(a2) * b3_19 + u128(a3) * b2_19 + u128(a4) * b1_19;
  const u128 r1 = u128(a0) * b1 + u128(a1) * b0 + u128(a2) * b4_19 + u128(a3) * b3_19 + u128(a4) * b2_19;
  const u128 r2 = u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0 + u128(a3) * b4_19 + u128(a4) * b3_19;
  const u128 r3 = u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0 + u128(a4) * b4_19;
  const u128 r4 = u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 + u128(a4) * b0;
  return reduceWide(r0, r1, r2, r3, r4);
}

Fe sq(const Fe& a) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const u64 a0_2 = 2 * a0, a1_2 = 2 * a1, a2_2 = 2 * a2, a3_2 = 2 * a3;
  const u64 a3_19 = 19 * a3, a4_19 = 19 * a4;
  const u128 r0 = u128(a0) * a0 + u128(a1_2) * a4_19 + u128(a2_2) * a3_19;
  const u128 r1 = u128(a0_2) * a1 + u128(a2_2) * a4_19 + u128(a3) * a3_19;
  const u128 r2 = u128(a0_2) * a2 + u128(a1) * a1 + u128(a3_2) * a4_19;
  const u128 r3 = u128(a0_2) * a3 + u128(a1_2) * a2 + u128(a4) * a4_19;
  const u128 r4 = u128(a0_2) * a4 + u128(a1_2) * a3 + u128(a2) * a2;
  return reduceWide(r0, r1, r2, r3, r4);
}

Fe sqTimes(Fe a, int n) {
  while (n-- > 0) a = sq(a);
  return a;
}

// z^(2^250 - 1) and z^11, the common start of inversion and square roots.
void pow250(const Fe& z, Fe& z250, Fe& z11) {
  const Fe z2 = sq(z);
  const Fe z9 = mul(sqTimes(z2, 2), z);
  z11 = mul(z9, z2);
  const Fe z5 = mul(sq(z11), z9);  // 2^5 - 1
  const Fe z10 = mul(sqTimes(z5, 5), z5);
  const Fe z20 = mul(sqTimes(z10, 10), z10);
  const Fe z40 = mul(sqTimes(z20, 20), z20);
  const Fe z50 = mul(sqTimes(z40, 10), z10);
  const Fe z100 = mul(sqTimes(z50, 50), z50);
  const Fe z200 = mul(sqTimes(z100, 100), z100);
  z250 = mul(sqTimes(z200, 50), z50);
}

Fe invert(const Fe& z) {  // z^(p - 2) = z^(2^255 - 21)
  Fe z250, z11;
  pow250(z, z250, z11);
  return mul(sqTimes(z250, 5), z11);
}

Fe pow22523(const Fe& z) {  // z^((p - 5) / 8) = z^(2^252 - 3)
  Fe z250, z11;
  pow250(z, z250, z11);
  return mul(sqTimes(z250, 2), z);
}

std::array<std::uint8_t, 32> toBytes(Fe a) {
  a = carry(a);
  // q = 1 exactly when a >= p: the carry out of a + 19 past bit 255.
  u64 q = (a.v[0] + 19) >> 51;
  q = (a.v[1] + q) >> 51;
  q = (a.v[2] + q) >> 51;
  q = (a.v[3] + q) >> 51;
  q = (a.v[4] + q) >> 51;
  a.v[0] += 19 * q;
  a.v[1] += a.v[0] >> 51, a.v[0] &= kMask;
  a.v[2] += a.v[1] >> 51, a.v[1] &= kMask;
  a.v[3] += a.v[2] >> 51, a.v[2] &= kMask;
  a.v[4] += a.v[3] >> 51, a.v[3] &= kMask;
  a.v[4] &= kMask;
  const u64 w[4] = {a.v[0] | (a.v[1] << 51), (a.v[1] >> 13) | (a.v[2] << 38), (a.v[2] >> 26) | (a.v[3] << 25),
                    (a.v[3] >> 39) | (a.v[4] << 12)};
  std::array<std::uint8_t, 32> out;
  for (int i = 0; i < 32; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

// The low 255 bits, not reduced.
Fe fromBytes(const std::uint8_t* s) {
  u64 w[4] = {0, 0, 0, 0};
  for (int i = 0; i < 32; ++i) w[i / 8] |= u64{s[i]} << (8 * (i % 8));
  return Fe{{w[0] & kMask, ((w[0] >> 51) | (w[1] << 13)) & kMask, ((w[1] >> 38) | (w[2] << 26)) & kMask,
             ((w[2] >> 25) | (w[3] << 39)) & kMask, (w[3] >> 12) & kMask}};
}

bool equal(const Fe& a, const Fe& b) { return toBytes(a) == toBytes(b); }
bool isZero(const Fe& a) { return equal(a, kZero); }
bool isNegative(const Fe& a) { return (toBytes(a)[0] & 1) != 0; }

Fe small(u64 n) { return Fe{{n, 0, 0, 0, 0}}; }

struct Constants {
  Fe d, d2, sqrtM1;
};

const Constants& constants() {
  static const Constants c = [] {
    Constants k;
    k.d = neg(mul(small(121665), invert(small(121666))));  // -121665/121666
    k.d2 = carry(add(k.d, k.d));
    const Fe r = pow22523(small(2));  // 2^((p - 1) / 4) = (2^((p - 5) / 8))² · 2
    k.sqrtM1 = mul(sq(r), small(2));
    return k;
  }();
  return c;
}

struct Point {
  Fe X, Y, Z, T;
};

// An affine point ready to be added: y + x, y - x, 2d·x·y.
struct Niels {
  Fe yPlusX, yMinusX, xy2d;
};

// A projective point ready to be added: Y + X, Y - X, 2Z, 2d·T.
struct Cached {
  Fe yPlusX, yMinusX, z2, t2d;
};

constexpr Point kIdentity{kZero, kOne, kOne, kZero};

Cached cached(const Point& p) {
  return Cached{carry(add(p.Y, p.X)), sub(p.Y, p.X), carry(add(p.Z, p.Z)), mul(p.T, constants().d2)};
}

// The completing step shared by additions: E = B - A, H = B + A, F = D - C,
// G = D + C.
Point finishAdd(const Fe& a, const Fe& b, const Fe& c, const Fe& d) {
  const Fe e = subToMul(b, a), h = add(b, a), f = subToMul(d, c), g = add(d, c);
  return Point{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

Point addCached(const Point& p, const Cached& q) {
  return finishAdd(mul(subToMul(p.Y, p.X), q.yMinusX), mul(add(p.Y, p.X), q.yPlusX), mul(p.T, q.t2d), mul(p.Z, q.z2));
}

// p + q, or p - q when `negative` (negating an affine point swaps y + x with
// y - x and negates x·y).
Point addNiels(const Point& p, const Niels& q, bool negative) {
  const Fe a = mul(subToMul(p.Y, p.X), negative ? q.yPlusX : q.yMinusX);
  const Fe b = mul(add(p.Y, p.X), negative ? q.yMinusX : q.yPlusX);
  const Fe c = mul(p.T, q.xy2d);
  const Fe d = add(p.Z, p.Z);
  return negative ? finishAdd(a, b, neg(c), d) : finishAdd(a, b, c, d);
}

Point dbl(const Point& p) {
  const Fe a = sq(p.X), b = sq(p.Y), zz = sq(p.Z);
  const Fe c = add(zz, zz);
  const Fe h = neg(add(a, b));           // -A - B
  const Fe e = sub(sq(add(p.X, p.Y)), add(a, b));
  const Fe g = sub(b, a);                // -A + B
  const Fe f = sub(g, c);
  return Point{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

// 1/z by the extended Euclidean algorithm, about three times faster than
// invert's exponentiation; its running time depends on z, which is public here.
Fe invertPublic(const Fe& z) {
  thread_local struct Numbers {
    mpz_t p, z, inverse;
    Numbers() {
      mpz_inits(p, z, inverse, nullptr);
      mpz_ui_pow_ui(p, 2, 255);
      mpz_sub_ui(p, p, 19);
    }
    ~Numbers() { mpz_clears(p, z, inverse, nullptr); }
  } n;
  const auto bytes = toBytes(z);
  mpz_import(n.z, bytes.size(), -1, 1, 0, 0, bytes.data());
  std::array<std::uint8_t, 32> out{};
  if (mpz_invert(n.inverse, n.z, n.p) == 0) return kZero;  // z = 0, as invert gives
  mpz_export(out.data(), nullptr, -1, 1, 0, 0, n.inverse);
  return fromBytes(out.data());
}

std::array<std::uint8_t, 32> encode(const Point& p) {
  const Fe zInv = invertPublic(p.Z);
  auto out = toBytes(mul(p.Y, zInv));
  out[31] |= static_cast<std::uint8_t>(isNegative(mul(p.X, zInv)) << 7);
  return out;
}

// [8]p is the identity: p lies in the subgroup of small order.
bool smallOrder(const Point& p) {
  const Point q = dbl(dbl(dbl(p)));
  return isZero(q.X) && equal(q.Y, q.Z);
}

// Decodes a point the strict way: y below p, on the curve, x = 0 only with the
// sign bit clear.
bool decode(const std::uint8_t* s, Point& out) {
  const Fe y = fromBytes(s);
  std::array<std::uint8_t, 32> masked;
  std::memcpy(masked.data(), s, 32);
  masked[31] &= 0x7f;
  if (toBytes(y) != masked) return false;
  const Constants& k = constants();
  const Fe yy = sq(y);
  const Fe u = sub(yy, kOne);
  const Fe v = carry(add(mul(yy, k.d), kOne));
  const Fe v3 = mul(sq(v), v);
  Fe x = mul(mul(pow22523(mul(mul(sq(v3), v), u)), v3), u);  // u·v³·(u·v⁷)^((p-5)/8)
  const Fe vxx = mul(sq(x), v);
  if (!equal(vxx, u)) {
    if (!equal(vxx, neg(u))) return false;
    x = mul(x, k.sqrtM1);
  }
  const bool sign = (s[31] >> 7) != 0;
  if (isZero(x) && sign) return false;
  if (isNegative(x) != sign) x = neg(x);
  out = Point{x, y, kOne, mul(x, y)};
  return true;
}

// Rows of multiples j·2^(2·Bits·i)·P, j = 1..2^(Bits-1), for signed digits of
// Bits bits: a row serves an even digit directly and the odd digit after it
// once the odd digits' sum is doubled Bits times. A key gets 6-bit digits (22
// rows of 32, 82.5 KiB; 43 additions and six doublings); the base point,
// shared by every check, gets 8-bit digits used without doubling (32 rows of
// 128 at 256^i, 480 KiB once, 32 additions).
template <std::size_t R, std::size_t M, int StepBits>
struct Rows {
  static constexpr std::size_t kRows = R, kPerRow = M;
  static constexpr int kStepBits = StepBits;
  std::array<std::array<Niels, M>, R> row;
};
constexpr int kKeyDigitBits = 6;
constexpr std::size_t kKeyDigits = (253 + kKeyDigitBits - 1) / kKeyDigitBits;
using KeyRows = Rows<(kKeyDigits + 1) / 2, std::size_t{1} << (kKeyDigitBits - 1), 2 * kKeyDigitBits>;
using BaseRows = Rows<32, 128, 8>;

// Fills the rows in affine form, with one inversion for all of them.
template <class T>
void fillRows(const Point& p, T& out) {
  constexpr std::size_t kRows = T::kRows, M = T::kPerRow;
  std::vector<Point> pts(kRows * M);
  Point base = p;
  for (std::size_t i = 0; i < kRows; ++i) {
    const Cached c = cached(base);
    Point* row = &pts[i * M];
    row[0] = base;
    for (std::size_t j = 1; j < M; ++j) row[j] = addCached(row[j - 1], c);
    base = row[M - 1];
    // M·2^(step·i)·p → 2^(step·(i+1))·p
    for (std::size_t f = M; f < (std::size_t{1} << T::kStepBits); f *= 2) base = dbl(base);
  }
  // Montgomery's trick: prefix products of the Z, one inversion, back again.
  std::vector<Fe> prefix(pts.size());
  Fe acc = kOne;
  for (std::size_t n = 0; n < pts.size(); ++n) prefix[n] = acc = mul(acc, pts[n].Z);
  Fe inv = invert(acc);
  for (std::size_t n = pts.size(); n-- > 0;) {
    const Fe zInv = n > 0 ? mul(inv, prefix[n - 1]) : inv;
    inv = mul(inv, pts[n].Z);
    const Fe x = mul(pts[n].X, zInv), y = mul(pts[n].Y, zInv);
    out.row[n / M][n % M] = Niels{carry(add(y, x)), sub(y, x), mul(mul(x, y), constants().d2)};
  }
}

const BaseRows& baseRows() {
  static const std::unique_ptr<BaseRows> table = [] {
    // The base point: y = 4/5, x even.
    auto t = std::make_unique<BaseRows>();
    const auto enc = toBytes(mul(small(4), invert(small(5))));
    Point b;
    if (!decode(enc.data(), b)) std::abort();
    fillRows(b, *t);
    return t;
  }();
  return *table;
}

// Digits d[i] in [-half, half] with s = Σ d[i]·radix^i, radix = 2^Bits, for s
// below 2^253 (scalars here are below the group order).
template <int Bits, std::size_t N>
std::array<std::int16_t, N> signedDigits(const std::uint8_t* s) {
  static_assert(Bits <= 8 && N * Bits >= 254);
  constexpr int kRadix = 1 << Bits, kHalf = kRadix / 2;
  std::array<std::int16_t, N> d;
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t bit = i * Bits, byte = bit / 8;
    const unsigned window = s[byte] | (byte + 1 < 32 ? unsigned{s[byte + 1]} << 8 : 0u);
    d[i] = static_cast<std::int16_t>((window >> (bit % 8)) & (kRadix - 1));
  }
  int c = 0;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    d[i] = static_cast<std::int16_t>(d[i] + c);
    c = (d[i] + kHalf) >> Bits;
    d[i] = static_cast<std::int16_t>(d[i] - (c << Bits));
  }
  d[N - 1] = static_cast<std::int16_t>(d[N - 1] + c);
  return d;
}

template <class T>
Point addDigit(const Point& acc, const T& t, std::size_t position, int digit) {
  if (digit == 0) return acc;
  // Digits come from hashes and signatures of strangers: a digit outside its
  // row must never read beyond the table, whatever went wrong before.
  if (position >= T::kRows || digit > static_cast<int>(T::kPerRow) || -digit > static_cast<int>(T::kPerRow))
    std::abort();
  const auto& row = t.row[position];
  return digit > 0 ? addNiels(acc, row[static_cast<std::size_t>(digit - 1)], false)
                   : addNiels(acc, row[static_cast<std::size_t>(-digit - 1)], true);
}

// S < L, the order of the base point.
bool canonicalScalar(const std::uint8_t* s) {
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kL[i]) return s[i] < kL[i];
  }
  return false;
}

}  // namespace

class KeyTable {
 public:
  PublicKey key;
  KeyRows multiples;
};

std::shared_ptr<const KeyTable> BuildKeyTable(ByteView publicKey) {
  // The checks below lean on libsodium's hash and scalar code, which wants
  // its one-time set-up done (it is idempotent and thread-safe).
  if (sodium_init() < 0) return nullptr;
  if (publicKey.size() != kPublicKeySize) return nullptr;
  Point a;
  if (!decode(publicKey.data(), a) || smallOrder(a)) return nullptr;
  auto t = std::make_shared<KeyTable>();
  std::memcpy(t->key.data(), publicKey.data(), kPublicKeySize);
  fillRows(a, t->multiples);
  return t;
}

bool VerifyWithTable(const KeyTable& table, ByteView message, ByteView signature) {
  if (signature.size() != kSignatureSize) return false;
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  if (!canonicalScalar(s)) return false;

  std::uint8_t wide[64], k[32];
  crypto_hash_sha512_state hs;
  crypto_hash_sha512_init(&hs);
  crypto_hash_sha512_update(&hs, r, 32);
  crypto_hash_sha512_update(&hs, table.key.data(), 32);
  crypto_hash_sha512_update(&hs, message.data(), message.size());
  crypto_hash_sha512_final(&hs, wide);
  crypto_core_ed25519_scalar_reduce(k, wide);

  // R' = [S]B - [k]A: the key's odd digits, doubled, its even digits, then the
  // base point's radix-256 digits, which need no doubling.
  const auto kd = signedDigits<kKeyDigitBits, kKeyDigits>(k);
  const auto sd = signedDigits<8, 32>(s);
  Point acc = kIdentity;
  for (std::size_t i = 1; i < kKeyDigits; i += 2) acc = addDigit(acc, table.multiples, i / 2, -kd[i]);
  for (int n = 0; n < kKeyDigitBits; ++n) acc = dbl(acc);
  for (std::size_t i = 0; i < kKeyDigits; i += 2) acc = addDigit(acc, table.multiples, i / 2, -kd[i]);
  const BaseRows& b = baseRows();
  for (std::size_t i = 0; i < 32; ++i) acc = addDigit(acc, b, i, sd[i]);
  const auto rCheck = encode(acc);
  if (std::memcmp(rCheck.data(), r, 32) != 0) return false;
  return !smallOrder(acc);
}

void VerifyCache::Remember(ByteView publicKey) {
  if (publicKey.size() != kPublicKeySize) return;
  std::lock_guard lock(mu_);
  rememberLocked(std::string(reinterpret_cast<const char*>(publicKey.data()), publicKey.size()), nullptr);
}

bool VerifyCache::Verify(ByteView publicKey, ByteView message, ByteView signature, bool remember) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  const std::string key(reinterpret_cast<const char*>(publicKey.data()), publicKey.size());
  std::shared_ptr<const KeyTable> table;
  bool seen = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      seen = true;
      table = it->second.table;
      ages_.splice(ages_.begin(), ages_, it->second.age);
    }
  }
  if (table) return VerifyWithTable(*table, message, signature);
  if (seen) {
    // A key verifying for the second time is likely to keep doing so.
    if (auto built = BuildKeyTable(publicKey)) {
      std::lock_guard lock(mu_);
      rememberLocked(key, built);
      table = std::move(built);
    }
    if (table) return VerifyWithTable(*table, message, signature);
  }
  const bool ok = ed25519::Verify(publicKey, message, signature);
  if (ok && remember) {
    std::lock_guard lock(mu_);
    rememberLocked(key, nullptr);
  }
  return ok;
}

void VerifyCache::rememberLocked(const std::string& key, std::shared_ptr<const KeyTable> table) {
  if (capacity_ == 0) return;
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (table) it->second.table = std::move(table);
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return;
  }
  ages_.push_front(key);
  entries_.emplace(key, Entry{std::move(table), ages_.begin()});
  if (entries_.size() > capacity_) {
    entries_.erase(ages_.back());
    ages_.pop_back();
  }
}

std::size_t VerifyCache::Tables() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, e] : entries_) n += e.table != nullptr;
  return n;
}

}  // namespace vinu::crypto::ed25519
