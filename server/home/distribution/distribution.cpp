/*
 * Builds the manifest of a release folder and checks the folder against a signed manifest or a
 * plain checksum list. Both checks go through Collect, which walks the tree, hashes each file and
 * runs validate on the outcome. Verify first proves the envelope's form, key and signature, then
 * the payload, and reads the package files only after that. The key map it needs comes from
 * ParseTrustBundle. The first failure ends a check and is returned as its error.
 */
#include "home/distribution/distribution.h"

#include <filesystem>
#include <set>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json.h"

namespace vinu::home::distribution {
namespace {

// Seconds a release date may lie ahead of the checker's clock: 200 ahead passes, 400 is refused.
constexpr std::int64_t kFutureSlackSeconds = 300;
constexpr std::size_t kMinFiles = 4;
constexpr std::size_t kMaxFiles = 32;
// Counts the line's own "\n". With kMaxFiles it also bounds the whole checksum list: 33 * 65537 =
// 2,162,721 bytes.
constexpr std::size_t kMaxChecksumLine = 65536;
// Applies to the decoded bytes, not to the longer base64 text.
constexpr std::size_t kMaxTrustBundle = 16384;
constexpr std::size_t kMaxTrustKeys = 16;
constexpr std::string_view kRequired[] = {"bin/vinu-home.exe", "bin/vinu-messenger.exe", "bin/vinu-discovery.exe",
                                          "bin/vinu-keygen.exe"};
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// One or more digits; returns the rest.
bool digits(std::string_view& s) {
  // The digits are never converted to a number, so a long run cannot overflow and leading zeros
  // pass.
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  s.remove_prefix(n);
  return n > 0;
}

// "1.2.3" with an optional "-" and a suffix of lower-case letters, digits,
// dots and dashes.
bool validVersion(std::string_view v) {
  // digits moves v forward, so it must run before the test for the dot. "1.2.3-rc.1" becomes
  // ".2.3-rc.1" here.
  if (!digits(v) || !v.starts_with('.')) return false;
  v.remove_prefix(1);
  if (!digits(v) || !v.starts_with('.')) return false;
  v.remove_prefix(1);
  if (!digits(v)) return false;
  if (v.empty()) return true;
  if (v.front() != '-' || v.size() < 2) return false;
  for (char c : v.substr(1)) {
    if (!isLowerAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// A letter or digit, then up to 95 of letters, digits, ".", "_" and "-".
bool validKeyId(std::string_view id) {
  if (id.empty() || id.size() > 96 || !isAlnum(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Lenient reading lets an extra member through; Verify catches it by encoding the result again and
// comparing bytes.
Result<Envelope> decodeEnvelope(std::string_view text) {
  auto obj = json::ParseObject(text);
  if (!obj) return Fail("invalid release envelope");
  Envelope e;
  json::ObjectReader r(*obj, json::Mode::Lenient);
  r.Field("key_id", e.KeyID).Field("payload", e.Payload).Field("signature", e.Signature);
  if (!r.Finish()) return Fail("invalid release envelope");
  return e;
}

Result<Manifest> decodeManifest(std::string_view text) {
  const auto refused = [] { return Fail("invalid release payload"); };
  auto obj = json::ParseObject(text);
  if (!obj) return refused();
  Manifest m;
  const boost::json::value* files = nullptr;
  json::ObjectReader r(*obj, json::Mode::Lenient);
  r.Field("schema", m.Schema).Field("version", m.Version).Field("released_at", m.ReleasedAt).Field("files", files);
  if (!r.Finish()) return refused();
  // A null "files" leaves the map empty. CanonicalManifest then writes an object in its place, so
  // Verify refuses the payload as noncanonical.
  if (files != nullptr && !files->is_null()) {
    if (!files->is_object()) return refused();
    for (const auto& member : files->get_object()) {
      if (!member.value().is_string()) return refused();
      // The map sorts the names, so the payload's own order is lost here and a payload in another
      // order no longer matches its re-encoding.
      m.Files[std::string(member.key())] = std::string(member.value().get_string());
    }
  }
  return m;
}

}  // namespace

Result<void> validate(const Manifest& m) {
  if (m.Schema != 1 || !validVersion(m.Version) || m.ReleasedAt <= 0 || m.Files.size() < kMinFiles ||
      m.Files.size() > kMaxFiles)
    return Fail("invalid release manifest");
  for (const auto& [name, digest] : m.Files) {
    if (!allowed(name) || !IsLowerHex(digest, 64)) return Fail("unsafe release entry");
  }
  // The count alone proves nothing about which files are there: five allowed files without the
  // keygen program get this far.
  for (auto name : kRequired) {
    auto it = m.Files.find(std::string(name));
    if (it == m.Files.end() || it->second.empty()) return Fail("missing release binary");
  }
  return {};
}

Result<Manifest> Collect(const std::string& root, std::string_view version, std::int64_t releasedAt) {
  Manifest m{.Schema = 1, .Version = std::string(version), .ReleasedAt = releasedAt};
  auto walked = files::Walk(root, [&](const files::WalkEntry& e) -> Result<void> {
    // Checked before the name, so a link is refused even under an allowed name.
    if (e.kind == files::EntryKind::Symlink) return Fail("release symlink");
    if (e.kind == files::EntryKind::Directory) return {};
    // Neither list can hold its own digest. Only the copies directly below root are skipped; one
    // in a subfolder goes on to allowed and is refused.
    if (e.relative == kChecksumsFile || e.relative == kManifestFile) return {};
    if (!allowed(e.relative)) return Fail("unexpected file in release");
    auto digest = hash(e.path);
    if (!digest) return Fail(digest.error());
    m.Files[e.relative] = std::move(*digest);
    return {};
  });
  if (!walked) return Fail(walked.error());
  // Also refuses a folder whose files are all allowed but which lacks a required program.
  if (auto v = validate(m); !v) return Fail(v.error());
  return m;
}

Result<Manifest> Verify(const std::string& root, const TrustKeys& keys, std::int64_t now) {
  // 1-2. The envelope, exactly in its canonical form.
  auto text = files::ReadFileLimited(files::JoinPath(root, kManifestFile), kMaxEnvelope);
  if (!text) return Fail("signed release manifest unavailable");
  auto envelope = decodeEnvelope(*text);
  if (!envelope) return Fail(envelope.error());
  // Byte equality leaves one accepted text per envelope: added spaces, reordered members or a
  // final line break all fail here.
  if (CanonicalEnvelope(*envelope) != *text) return Fail("noncanonical release envelope");

  // 3-4. A trusted key, and its signature over label, key id and payload.
  auto key = keys.find(envelope->KeyID);
  auto payload = Base64Decode(envelope->Payload);
  auto signature = Base64Decode(envelope->Signature);
  // The iterator must be tested before key->second is used below. An unknown key id and bad base64
  // give the same error as a wrong signature.
  if (key == keys.end() || !payload || !signature) return Fail("release signature is invalid");
  // The signature covers the decoded payload, not its base64 text, and the key id, so it does not
  // hold under another id.
  std::string message(kSignedLabel);
  message.append(envelope->KeyID).append("\n").append(AsText(*payload));
  if (!crypto::ed25519::Verify(key->second, AsBytes(message), *signature)) return Fail("release signature is invalid");

  // 5-7. The signed manifest, canonical, valid, not from the future.
  auto manifest = decodeManifest(AsText(*payload));
  if (!manifest) return Fail(manifest.error());
  if (CanonicalManifest(*manifest) != AsText(*payload)) return Fail("noncanonical release payload");
  if (auto v = validate(*manifest); !v) return Fail(v.error());
  if (manifest->ReleasedAt > now + kFutureSlackSeconds) return Fail("release date is in future");

  // 8. The files on disk are exactly the signed ones.
  auto actual = Collect(root, manifest->Version, manifest->ReleasedAt);
  // Collect was given the signed version and date, so only the file map can differ in the next
  // comparison.
  if (!actual) return Fail(actual.error());
  if (CanonicalManifest(*actual) != CanonicalManifest(*manifest)) return Fail("release files do not match signed manifest");
  return manifest;
}

// Version and clock only fill the manifest so that validate accepts it; the list itself carries
// neither.
Result<std::vector<std::string>> VerifyChecksums(const std::string& root, std::string_view version,
                                                 const Clock& clock) {
  // 1. What is there.
  auto collected = Collect(root, version, clock.UnixSeconds());
  if (!collected) return Fail(collected.error());

  // 2. Every line names one of those files once, with its digest.
  auto text = files::ReadFileLimited(files::JoinPath(root, kChecksumsFile), (kMaxFiles + 1) * (kMaxChecksumLine + 1));
  if (!text) return Fail(text.error());
  const auto bad = [] { return Fail("invalid checksum entry or changed package file"); };
  // After the loop this holds only names that are also in collected, so equal sizes mean equal
  // sets.
  std::set<std::string, std::less<>> seen;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Without a final "\n", nl is npos and substr takes all that is left, so an unterminated last
    // line still counts.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() + (nl == std::string_view::npos ? 0 : 1) > kMaxChecksumLine) return Fail("checksum line too long");
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The mark is stripped from every line, not just the first.
    if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    const std::size_t gap = line.find("  ");
    if (gap == std::string_view::npos) return bad();
    const std::string_view digest = line.substr(0, gap), name = line.substr(gap + 2);
    auto it = collected->Files.find(std::string(name));
    // insert both records the name and detects a repeat. The digest is compared as text, so
    // upper-case hex fails.
    if (!allowed(name) || !seen.insert(std::string(name)).second || it == collected->Files.end() ||
        it->second != digest)
      return bad();
  }
  // 3. And no file goes unlisted.
  if (seen.size() != collected->Files.size()) return Fail("incomplete checksum manifest");
  std::vector<std::string> paths;
  for (const auto& [name, digest] : collected->Files) {
    paths.push_back(std::filesystem::path(root).append(name).make_preferred().string());
  }
  return paths;
}

Result<TrustKeys> ParseTrustBundle(std::string_view text) {
  // With no keys, Verify refuses every envelope.
  if (text.empty()) return TrustKeys{};
  const auto invalid = [] { return Fail("invalid publisher trust bundle"); };
  auto decoded = Base64Decode(text);
  if (!decoded || decoded->size() > kMaxTrustBundle) return invalid();
  auto obj = json::ParseObject(AsText(*decoded));
  if (!obj || obj->empty() || obj->size() > kMaxTrustKeys) return invalid();
  TrustKeys keys;
  for (const auto& member : *obj) {
    if (!member.value().is_string()) return invalid();
  }
  for (const auto& member : *obj) {
    const std::string id(member.key());
    auto key = Base64Decode(std::string_view(member.value().get_string()));
    // The size must be checked before the copy, which would otherwise write past the end of a
    // fixed-size key.
    if (!validKeyId(id) || !key || key->size() != 32) return Fail("invalid publisher public key");
    std::copy(key->begin(), key->end(), keys[id].begin());
  }
  return keys;
}

}  // namespace vinu::home::distribution
