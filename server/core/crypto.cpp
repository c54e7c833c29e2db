/*
 * Wraps OpenSSL, libsodium and libargon2 behind functions that take byte views and return fixed
 * arrays or Bytes. Wrong lengths, unusable PEM and failed authentication come back as Fail or
 * false, while a failure to hash or to draw key material ends the process through fatal. New keys
 * start from FillRandom or OpenSSL's own generator. The Ed25519 calls share a one-time libsodium
 * setup, and the AES-GCM entry points all run through aesGcm, which holds the length checks.
 */
#include "core/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "core/encoding.h"

namespace vinu::crypto {
namespace {

// These deleters let unique_ptr release OpenSSL objects on early returns, so the functions below
// need no cleanup code on their error paths.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A crypto library failing to hash or to allocate a context means the process is
// out of memory or the library is broken; neither has a useful recovery.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: crypto %s failed\n", what);
  std::abort();
}

// N must equal the output size of md: the library writes that many bytes into out before len can
// be compared with N.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) fatal("digest");
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, ByteView key, ByteView data) {
  std::array<std::uint8_t, N> out;
  unsigned int len = 0;
  // HMAC() with a null key pointer and zero length is valid; give it a real
  // pointer anyway because some OpenSSL versions reject null.
  static const std::uint8_t empty = 0;
  if (HMAC(md, key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr ||
      len != N)
    fatal("hmac");
  return out;
}

}  // namespace

Sha256Digest Sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }

// The context is ready for Update as soon as the constructor returns; a hasher that could not be
// set up never reaches the caller.
Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) fatal("digest");
}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Hasher::Update(ByteView data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) fatal("digest");
}
// Ends the hash. The context is not initialised again, so a hasher serves one message, and neither
// Update nor Final may follow.
Sha256Digest Sha256Hasher::Final() {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size()) fatal("digest");
  return out;
}
std::string Sha256Hex(ByteView data) { return HexEncode(Sha256(data)); }
std::array<std::uint8_t, 32> HmacSha256(ByteView key, ByteView data) { return hmac<32>(EVP_sha256(), key, data); }
std::array<std::uint8_t, 20> HmacSha1(ByteView key, ByteView data) { return hmac<20>(EVP_sha1(), key, data); }
std::array<std::uint8_t, 16> Md5(ByteView data) { return digest<16>(EVP_md5(), data); }

// On failure the front of out may already be filled, so the caller must discard the whole buffer.
// An empty span succeeds without drawing anything.
Result<void> TryFillRandom(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; larger requests go in pieces.
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), 1 << 30);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Fail("random source failed");
    out = out.subspan(n);
  }
  return {};
}

// For callers that cannot go on without randomness: it aborts rather than leave a key or nonce
// predictable.
void FillRandom(std::span<std::uint8_t> out) {
  if (!TryFillRandom(out)) fatal("random");
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  FillRandom(out);
  return out;
}

// The time taken depends on the lengths but not on where the contents differ, so lengths must not
// be secret. Empty views return early, as their pointers may be null.
bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureWipe(void* data, std::size_t size) {
  // OPENSSL_cleanse is not optimised away, as a memset on a buffer about to go out of scope could
  // be.
  if (size > 0) OPENSSL_cleanse(data, size);
}

namespace ed25519 {

// Ed25519 runs on libsodium: it verifies more than twice as fast as OpenSSL here,
// which is what bounds handshakes and queued frames per second. It also refuses
// keys and signature points of small order and non-canonical encodings, which
// OpenSSL accepts (the identity point as a key "verifies" a zero signature on any
// message); honest signers never produce them.
namespace {
void ensureSodium() {
  // A function-local static runs sodium_init once even when threads race here. It returns 1 if the
  // library was already initialised, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium initialisation");
}
// The seed must be exactly kSeedSize bytes. libsodium gets a bare pointer and cannot check, so
// callers check first.
KeyPair pairFromSeed(ByteView seed) {
  ensureSodium();
  KeyPair pair;
  if (crypto_sign_seed_keypair(pair.publicKey.data(), pair.privateKey.data(), seed.data()) != 0) fatal("ed25519 key");
  return pair;
}
}  // namespace

KeyPair Generate() {
  std::array<std::uint8_t, kSeedSize> seed;
  FillRandom(seed);
  KeyPair pair = pairFromSeed(seed);
  // The seed alone is enough to rebuild the private key, so the stack copy is cleared once the
  // pair exists.
  SecureWipe(seed);
  return pair;
}

Result<KeyPair> FromSeed(ByteView seed) {
  if (seed.size() != kSeedSize) return Fail("ed25519: bad seed length");
  return pairFromSeed(seed);
}

// The private key is the seed followed by the public key. Each call derives the pair again from
// the seed and compares the public halves before it signs.
Result<Signature> Sign(ByteView privateKey, ByteView message) {
  if (privateKey.size() != kPrivateKeySize) return Fail("ed25519: bad private key length");
  // libsodium signs with whatever public half it is given; a mismatched one
  // would yield signatures that verify under no key, so it is refused here.
  KeyPair pair = pairFromSeed(privateKey.first(kSeedSize));
  const bool matches = ConstantTimeEqual(pair.publicKey, privateKey.subspan(kSeedSize));
  Signature sig;
  // A mismatch short-circuits, so no signature is made with a wrong public half.
  const bool signedOk = matches && crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(),
                                                        pair.privateKey.data()) == 0;
  // Comes before the returns below, so the derived private key is cleared on failure too.
  SecureWipe(pair.privateKey);
  if (!matches) return Fail("ed25519: private key does not match its public key");
  if (!signedOk) return Fail("ed25519: signing failed");
  return sig;
}

bool Verify(ByteView publicKey, ByteView message, ByteView signature) {
  // libsodium reads fixed sizes through bare pointers, so a short key or signature has to be
  // turned away here.
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  ensureSodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) == 0;
}

}  // namespace ed25519

namespace x25519 {

KeyPair Generate() {
  KeyPair pair;
  // The bytes are kept as drawn; X25519 clamps the scalar when it is used.
  FillRandom(pair.privateKey);
  auto pub = PublicFromPrivate(pair.privateKey);
  if (!pub) fatal("x25519 key");
  pair.publicKey = *pub;
  return pair;
}

Result<std::array<std::uint8_t, 32>> PublicFromPrivate(ByteView privateKey) {
  if (privateKey.size() != 32) return Fail("x25519: bad private key length");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) return Fail("x25519: invalid private key");
  std::array<std::uint8_t, 32> pub;
  // Holds the buffer's capacity on the way in and the number of bytes written on the way out.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return Fail("x25519: no public key");
  return pub;
}

}  // namespace x25519

void EcdsaP256Key::Free::operator()(void* k) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }

EcdsaP256Key EcdsaP256Key::Generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fatal("p-256 key generation");
  return EcdsaP256Key(key);
}

// Accepts only an EC private key on P-256. The key type is checked before the curve name is asked
// for.
Result<EcdsaP256Key> EcdsaP256Key::FromPem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fatal("bio");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail("invalid private key pem");
  if (!EVP_PKEY_is_a(key.get(), "EC")) return Fail("private key is not an ecdsa key");
  char curve[64] = {};
  std::size_t len = 0;
  // OpenSSL reports P-256 under the name prime256v1.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &len) != 1 ||
      std::string_view(curve, len) != "prime256v1")
    return Fail("private key is not on curve p-256");
  // Ownership passes to the returned object; until this line the local Pkey frees the key on an
  // error return.
  return EcdsaP256Key(key.release());
}

// The null cipher means that the PEM is not encrypted, so the returned string holds the private
// key in clear and the caller must guard it.
std::string EcdsaP256Key::PrivateKeyPkcs8Pem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), static_cast<EVP_PKEY*>(key_.get()), nullptr, nullptr, 0,
                                            nullptr, nullptr) != 1)
    fatal("pkcs8 encoding");
  char* data = nullptr;
  // data points into the BIO's own memory. It is copied out first and then wiped while the BIO is
  // still alive.
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(n));
  OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return pem;
}

namespace {
std::array<std::uint8_t, 32> coordinate(void* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(static_cast<EVP_PKEY*>(key), name, &bn) != 1) fatal("ec coordinate");
  std::array<std::uint8_t, 32> out{};
  // Pads with leading zeros, so a coordinate whose top byte is zero still fills 32 bytes.
  int ok = BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  if (ok != 32) fatal("ec coordinate");
  return out;
}
}  // namespace

std::array<std::uint8_t, 32> EcdsaP256Key::X() const { return coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X); }
std::array<std::uint8_t, 32> EcdsaP256Key::Y() const { return coordinate(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y); }

// OpenSSL signs into DER; this unpacks it into the fixed form of r then s, 32 bytes each in
// big-endian order.
Result<std::array<std::uint8_t, 64>> EcdsaP256Key::SignSha256Raw(ByteView message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fatal("md ctx");
  // A P-256 signature in DER takes at most 72 bytes: two integers of up to 33 bytes, each with a
  // 2-byte header, inside another 2-byte header.
  std::uint8_t der[80];
  std::size_t len = sizeof der;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_.get())) != 1 ||
      EVP_DigestSign(ctx.get(), der, &len, message.data(), message.size()) != 1)
    return Fail("ecdsa: signing failed");
  const std::uint8_t* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (sig == nullptr) return Fail("ecdsa: bad signature encoding");
  std::array<std::uint8_t, 64> raw{};
  // A value of 31 bytes gets a leading zero, so s starts at offset 32 whatever the length of r.
  // Both numbers still belong to sig, which is freed only after the copy.
  bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32) == 32 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return Fail("ecdsa: bad signature encoding");
  return raw;
}

// The reverse of SignSha256Raw: r and s are packed back into DER, the form EVP_DigestVerify takes.
// A malformed signature yields false, like one that does not match.
bool EcdsaP256Key::VerifySha256Raw(ByteView message, ByteView signature) const {
  if (signature.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) fatal("ecdsa sig");
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // sig takes ownership of r and s here, so freeing sig releases them too.
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  // With der null, the encoder allocates the buffer, which is why OPENSSL_free is called below.
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLen <= 0) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_.get())) == 1 &&
            EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLen), message.data(), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

namespace {
// Seals input into out (input + tag) or opens input (ciphertext + tag) into
// out (ciphertext); out may be input itself.
Result<void> aesGcm(bool seal, ByteView key, ByteView nonce, ByteView input, ByteView aad, std::span<std::uint8_t> out) {
  if (key.size() != 32) return Fail("aes-256-gcm: bad key length");
  if (nonce.size() != kAesGcmNonceSize) return Fail("aes-256-gcm: bad nonce length");
  // Also protects the subtraction on the next line, which would wrap for an input shorter than a
  // tag.
  if (!seal && input.size() < kAesGcmTagSize) return Fail("aes-256-gcm: message authentication failed");
  ByteView body = seal ? input : input.first(input.size() - kAesGcmTagSize);
  // With a 16-byte tag, sealing 100 bytes needs exactly 116 bytes of output, and opening those 116
  // needs exactly 100.
  if (out.size() != body.size() + (seal ? kAesGcmTagSize : 0)) return Fail("aes-256-gcm: bad output length");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("cipher ctx");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), seal ? 1 : 0) != 1)
    fatal("aes-256-gcm init");
  int len = 0;
  // A null output pointer marks the data as authenticated only. It has to go in before any of the
  // body.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    fatal("aes-256-gcm aad");
  std::uint8_t tag[kAesGcmTagSize];
  // Copied because the control call that sets the tag takes a non-const pointer, while input is
  // read-only.
  if (!seal) std::copy(input.end() - kAesGcmTagSize, input.end(), tag);
  // EVP takes int lengths: a long input goes through in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  // GCM writes as many bytes as it reads, so one offset serves both buffers, and working in place
  // is possible.
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, body.size() - at);
    if (EVP_CipherUpdate(ctx.get(), out.data() + at, &len, body.data() + at, static_cast<int>(n)) != 1)
      fatal("aes-256-gcm update");
  }
  // The expected tag must be in the context before the final call, which does the comparison.
  if (!seal) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag);
  int finalLen = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + body.size(), &finalLen) != 1) {
    // The plaintext was written before the tag could be checked, so it is erased on failure. When
    // working in place, this destroys the ciphertext as well.
    SecureWipe(out.data(), body.size());
    return Fail("aes-256-gcm: message authentication failed");
  }
  if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, tag) != 1)
    fatal("aes-256-gcm tag");
  // The tag goes after the body, where AesGcmOpen looks for it.
  if (seal) std::copy(tag, tag + kAesGcmTagSize, out.data() + body.size());
  return {};
}
}  // namespace

// The nonce is the caller's duty: GCM needs a fresh one for each message under the same key, and
// nothing here detects a repeat.
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData) {
  Bytes out(plaintext.size() + kAesGcmTagSize);
  if (auto done = aesGcm(true, key, nonce, plaintext, additionalData, out); !done) return Fail(done.error());
  return out;
}
Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView additionalData) {
  // A sealed text shorter than a tag gets an empty buffer instead of a wrapped size, and aesGcm
  // then refuses it. One of exactly tag length opens to an empty plaintext.
  Bytes out(sealed.size() < kAesGcmTagSize ? 0 : sealed.size() - kAesGcmTagSize);
  if (auto done = aesGcm(false, key, nonce, sealed, additionalData, out); !done) return Fail(done.error());
  return out;
}
// Allocates no output: out must be exactly the plaintext plus the tag in size, and may start at
// the plaintext itself.
Result<void> AesGcmSealInto(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData,
                            std::span<std::uint8_t> out) {
  return aesGcm(true, key, nonce, plaintext, additionalData, out);
}
Result<void> AesGcmOpenInto(ByteView key, ByteView nonce, ByteView sealed, ByteView additionalData,
                            std::span<std::uint8_t> out) {
  return aesGcm(false, key, nonce, sealed, additionalData, out);
}

// More than libargon2's deepest call chain needs.
constexpr std::size_t kArgon2StackBytes = 64 * 1024;

// Clears the unused stack below the caller. To cover what a finished call left behind, it must run
// from the same function that made that call.
void WipeStackBelow(std::size_t bytes) { sodium_stackzero(bytes); }

Result<Bytes> Argon2id(ByteView password, ByteView salt, const Argon2Params& p) {
  Bytes out(p.outputLength);
  int rc = argon2id_hash_raw(p.passes, p.memoryKiB, p.lanes, password.data(), password.size(), salt.data(),
                             salt.size(), out.data(), out.size());
  // libargon2 hashes the password through BLAKE2b, whose compression
  // function keeps a copy of each block in a local array it never clears.
  WipeStackBelow(kArgon2StackBytes);
  // Checked only after the wipe, so a run that failed partway has its stack cleared too.
  if (rc != ARGON2_OK) return Fail(std::string("argon2id: ") + argon2_error_message(rc));
  return out;
}

}  // namespace vinu::crypto
