// The backup file: the ASCII magic "VINUBAK1", a 16-byte salt, a 12-byte
// nonce, then the archive encrypted with AES-256-GCM (ciphertext and 16-byte
// tag) under a key that Argon2id derives from the password and the salt. The
// 36-byte header is the additional data, so no byte of the file can change
// without the decryption failing.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "home/snapshots/bounded_buffer.h"

namespace vinu::home::snapshots {

inline constexpr std::string_view kMagic = "VINUBAK1";
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kHeaderSize = 8 + kSaltSize + 12;
inline constexpr std::size_t kTagSize = 16;
// An empty archive's file, and the largest archive's.
inline constexpr std::size_t kMinFileSize = kHeaderSize + kTagSize;
inline constexpr std::size_t kMaxFileSize = kArchiveLimit + 64;

// The archive, wiped once sealed: header and ciphertext, ready to be written.
Result<Bytes> Seal(bounded& archive, std::string_view password);

// The plaintext archive of a backup file's bytes, in a buffer that wipes
// itself; "invalid backup format" or "wrong password or damaged backup".
Result<void> Open(ByteView file, std::string_view password, bounded& archive);

}  // namespace vinu::home::snapshots
