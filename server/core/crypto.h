// Cryptographic primitives on OpenSSL 3 (libsodium for Ed25519, libargon2 for
// Argon2id). Every
// signature is plain Ed25519 (no pre-hash, no context); every comparison of MACs,
// keys or signatures goes through ConstantTimeEqual.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/bytes.h"
#include "core/error.h"

namespace vinu::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(ByteView data);
inline Sha256Digest Sha256(std::string_view data) { return Sha256(AsBytes(data)); }
// SHA-256 of data that arrives in pieces (files read in chunks).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(ByteView data);
  Sha256Digest Final();

 private:
  void* ctx_;
};
// Lower-case hexadecimal SHA-256 of a text (room hashes, queue ids, digests).
std::string Sha256Hex(ByteView data);
inline std::string Sha256Hex(std::string_view data) { return Sha256Hex(AsBytes(data)); }

std::array<std::uint8_t, 32> HmacSha256(ByteView key, ByteView data);
std::array<std::uint8_t, 20> HmacSha1(ByteView key, ByteView data);
std::array<std::uint8_t, 16> Md5(ByteView data);

// Cryptographically secure random bytes. Failure of the system generator is not
// recoverable, so it aborts rather than hand out predictable bytes.
void FillRandom(std::span<std::uint8_t> out);
// The same, but a failing generator is reported instead of ending the process,
// for programs whose failure on a broken random source is part of their contract.
Result<void> TryFillRandom(std::span<std::uint8_t> out);
Bytes RandomBytes(std::size_t n);

// Equal length and equal content, in time that depends only on the length.
bool ConstantTimeEqual(ByteView a, ByteView b);

// Overwrites a buffer with zeros in a way the compiler may not remove.
void SecureWipe(void* data, std::size_t size);
// Overwrites with zeros the given number of bytes of stack below the caller's
// frame: where functions that have returned (libraries among them, which do
// not always clear their locals) left what they worked on.
void WipeStackBelow(std::size_t bytes);
template <class Container>
void SecureWipe(Container& c) {
  if (!c.empty()) SecureWipe(c.data(), c.size() * sizeof(c[0]));
}

namespace ed25519 {
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSeedSize = 32;
// The private form is the 32-byte seed followed by the 32-byte public key.
constexpr std::size_t kPrivateKeySize = 64;
constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using PrivateKey = std::array<std::uint8_t, kPrivateKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

struct KeyPair {
  PublicKey publicKey;
  PrivateKey privateKey;
};

KeyPair Generate();
Result<KeyPair> FromSeed(ByteView seed);
// Refuses a private key whose second half is not the public key of its seed.
Result<Signature> Sign(ByteView privateKey, ByteView message);
// False for keys or signatures of the wrong length and for any invalid signature.
bool Verify(ByteView publicKey, ByteView message, ByteView signature);
}  // namespace ed25519

namespace x25519 {
struct KeyPair {
  std::array<std::uint8_t, 32> publicKey;
  std::array<std::uint8_t, 32> privateKey;
};
KeyPair Generate();
Result<std::array<std::uint8_t, 32>> PublicFromPrivate(ByteView privateKey);
}  // namespace x25519

// An ECDSA key on P-256 (ACME account keys, certificate keys).
class EcdsaP256Key {
 public:
  static EcdsaP256Key Generate();
  // PKCS#8 or SEC1 ("EC PRIVATE KEY") PEM; refuses other curves and key types.
  static Result<EcdsaP256Key> FromPem(std::string_view pem);

  std::string PrivateKeyPkcs8Pem() const;
  // Uncompressed affine coordinates, 32 bytes each (JWK "x" and "y").
  std::array<std::uint8_t, 32> X() const;
  std::array<std::uint8_t, 32> Y() const;
  // SHA-256 then ECDSA; the signature as r || s, 32 bytes each (JWS ES256).
  Result<std::array<std::uint8_t, 64>> SignSha256Raw(ByteView message) const;
  bool VerifySha256Raw(ByteView message, ByteView signature) const;

  // The underlying EVP_PKEY*, for certificate code that needs OpenSSL directly.
  void* native() const { return key_.get(); }

 private:
  struct Free {
    void operator()(void* k) const;
  };
  explicit EcdsaP256Key(void* key) : key_(key) {}
  std::unique_ptr<void, Free> key_;
};

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
constexpr std::size_t kAesGcmNonceSize = 12;
constexpr std::size_t kAesGcmTagSize = 16;
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData);
Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView additionalData);
// The same into a buffer of the caller's (plaintext size + tag when sealing,
// sealed size - tag when opening), for large messages that should exist only
// once in memory. A failed opening leaves out wiped.
Result<void> AesGcmSealInto(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData,
                            std::span<std::uint8_t> out);
Result<void> AesGcmOpenInto(ByteView key, ByteView nonce, ByteView sealed, ByteView additionalData,
                            std::span<std::uint8_t> out);

struct Argon2Params {
  std::uint32_t passes;
  std::uint32_t memoryKiB;
  std::uint32_t lanes;
  std::uint32_t outputLength;
};
Result<Bytes> Argon2id(ByteView password, ByteView salt, const Argon2Params& params);

}  // namespace vinu::crypto
