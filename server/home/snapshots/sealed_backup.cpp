#include "home/snapshots/sealed_backup.h"

#include <algorithm>
#include <array>

#include "core/crypto.h"

namespace vinu::home::snapshots {
namespace {

// 3 passes over 64 MiB in 2 lanes: fixed by the format, since a file carries
// no parameters of its own.
constexpr crypto::Argon2Params kKeyDerivation{.passes = 3, .memoryKiB = 65536, .lanes = 2, .outputLength = 32};

// Encrypts or decrypts with the key of this password and salt; the key is
// wiped as soon as the cipher has used it.
template <class Operation>
Result<void> withKey(std::string_view password, ByteView salt, Operation&& operation) {
  auto key = crypto::Argon2id(AsBytes(password), salt, kKeyDerivation);
  if (!key) return Fail(key.error());
  auto done = operation(ByteView(*key));
  crypto::SecureWipe(*key);
  return done;
}

}  // namespace

Result<Bytes> Seal(bounded& archive, std::string_view password) {
  Bytes file(kHeaderSize + archive.Size() + kTagSize);
  std::copy(kMagic.begin(), kMagic.end(), file.begin());
  const std::span<std::uint8_t> salt(file.data() + kMagic.size(), kSaltSize);
  const std::span<std::uint8_t> nonce(salt.data() + kSaltSize, crypto::kAesGcmNonceSize);
  if (auto drawn = crypto::TryFillRandom(salt); !drawn) return Fail(drawn.error());
  auto sealed = withKey(password, salt, [&](ByteView key) -> Result<void> {
    if (auto drawn = crypto::TryFillRandom(nonce); !drawn) return drawn;
    return crypto::AesGcmSealInto(key, nonce, archive.Content(), ByteView(file.data(), kHeaderSize),
                                  std::span(file).subspan(kHeaderSize));
  });
  archive.Reset();
  if (!sealed) return Fail(sealed.error());
  return file;
}

Result<void> Open(ByteView file, std::string_view password, bounded& archive) {
  if (file.size() < kMinFileSize || file.size() > kMaxFileSize ||
      !std::equal(kMagic.begin(), kMagic.end(), file.begin()))
    return Fail("invalid backup format");
  const ByteView header = file.first(kHeaderSize);
  const ByteView salt = header.subspan(kMagic.size(), kSaltSize);
  const ByteView nonce = header.subspan(kMagic.size() + kSaltSize);
  // The plaintext is as long as the ciphertext without its tag.
  auto plain = archive.Claim(file.size() - kMinFileSize);
  if (!plain) return Fail(plain.error());
  return withKey(password, salt, [&](ByteView key) -> Result<void> {
    auto opened = crypto::AesGcmOpenInto(key, nonce, file.subspan(kHeaderSize), header, *plain);
    if (!opened) {
      archive.Reset();
      return Fail("wrong password or damaged backup");
    }
    return {};
  });
}

}  // namespace vinu::home::snapshots
