// Release packages: the files a package may hold, the checksum list that
// catches incomplete unpacking, and the signed release manifest that catches
// tampering. The programs that verify signatures trust the release keys built
// into them (the trust bundle); an empty bundle means no keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/error.h"

namespace vinu::home::distribution {

inline constexpr std::string_view kChecksumsFile = "SHA256SUMS";
inline constexpr std::string_view kManifestFile = "release.json";
inline constexpr std::string_view kSignedLabel = "VINU WINDOWS RELEASE v1\n";
inline constexpr std::uint64_t kMaxReleaseFile = std::uint64_t{128} << 20;
inline constexpr std::size_t kMaxEnvelope = 32768;

struct Manifest {
  std::int64_t Schema = 0;
  std::string Version;
  std::int64_t ReleasedAt = 0;
  std::map<std::string, std::string> Files;  // name -> lower-case hex SHA-256, names in byte order
};

struct Envelope {
  std::string KeyID;
  std::string Payload;    // standard base64 of the manifest's JSON
  std::string Signature;  // standard base64 of 64 bytes
};

using TrustKeys = std::map<std::string, crypto::ed25519::PublicKey>;

// Whether a package may hold a file of this name (relative, "/"-separated).
bool allowed(std::string_view name);
// Lower-case hex SHA-256 of a regular file of at most 128 MiB.
Result<std::string> hash(const std::string& path);

// The canonical JSON of each record: what "release.json" and its payload must
// be byte for byte.
std::string CanonicalManifest(const Manifest& m);
std::string CanonicalEnvelope(const Envelope& e);

Result<void> validate(const Manifest& m);
// The manifest of the files actually below root (links refused), validated.
Result<Manifest> Collect(const std::string& root, std::string_view version, std::int64_t releasedAt);
// The signature check: envelope, key, signature, payload, dates, and the
// files on disk against the signed list.
Result<Manifest> Verify(const std::string& root, const TrustKeys& keys, std::int64_t now);
// The checksum check; returns the package files' full paths.
Result<std::vector<std::string>> VerifyChecksums(const std::string& root, std::string_view version,
                                                 const Clock& clock = SystemClock::Instance());
// The build setting: empty, or base64 of {"key id": "base64 key", ...}.
Result<TrustKeys> ParseTrustBundle(std::string_view text);
// The trust bundle this build carries.
std::string_view BuildTrustBundle();

}  // namespace vinu::home::distribution
