// Which files a package may hold, how each is hashed, and the canonical form
// of the manifest and its envelope.
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/encoding.h"
#include "core/json_writer.h"
#include "home/distribution/distribution.h"

namespace vinu::home::distribution {
namespace {

// allowed compares these before it checks the path's form. The array size must equal the number of
// names: a spare slot would be an empty view and make the empty name allowed.
constexpr std::array<std::string_view, 6> kRootNames = {
    "Home-Checks.ps1", "Home-NetworkGuide.ps1", "Home-Setup.xaml", "vinu-logo.png", "START-HERE.md",
    "THIRD-PARTY-NOTICES.txt"};
// Compared exactly, with case and "/" as written. A file added to the package needs its name here,
// or Collect refuses the whole folder.
constexpr std::array<std::string_view, 18> kPackageNames = {
    "bin/vinu-home.exe",   "bin/vinu-messenger.exe", "bin/vinu-discovery.exe",  "bin/vinu-keygen.exe",
    "bin/vinu-tls-tool.exe", "VINU-Home-Setup.exe",  "Initialize-Home.ps1",     "Start-Home.ps1",
    "Install-HomeService.ps1", "Home-Setup.ps1",     "Open-Home.cmd",           "Backup-Home.ps1",
    "Restore-Home.ps1",    "Update-Home.ps1",        "Test-HomeHost.ps1",       "README.md",
    "OPERATIONS.md",       "BUILD.md"};

// Not empty, already in its cleaned form (no "." or ".." steps, no doubled or
// trailing separator), no backslash or colon, not absolute, not climbing out.
bool cleanRelative(std::string_view name) {
  // The test for empty comes first because front and back need at least one character.
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos ||
      name.front() == '/' || name.back() == '/')
    return false;
  std::size_t start = 0;
  // Looks at each step between slashes: "bin/../x" gives "bin", then "..", and is refused there.
  for (;;) {
    const std::size_t end = name.find('/', start);
    const std::string_view step = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (step.empty() || step == "." || step == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool allowed(std::string_view name) {
  for (auto n : kRootNames) {
    if (name == n) return true;
  }
  if (!cleanRelative(name)) return false;
  for (auto n : kPackageNames) {
    if (name == n) return true;
  }
  return false;
}

Result<std::string> hash(const std::string& path) {
  std::error_code ec;
  // Does not follow links, so a link to a regular file is refused too.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return Fail("invalid release file");
  const auto size = std::filesystem::file_size(path, ec);
  // Turns away a file that is too large before any of it is read.
  if (ec || size > kMaxReleaseFile) return Fail("invalid release file");
  std::unique_ptr<std::FILE, fileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return Fail("invalid release file");
  crypto::Sha256Hasher h;
  std::vector<std::uint8_t> chunk(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
    total += n;
    // The file may grow while it is read; what was measured is what counts.
    if (total > kMaxReleaseFile) return Fail("invalid release file");
    h.Update(ByteView(chunk.data(), n));
    // A short read means the end or an error, and only ferror tells them apart; without it a
    // failed read would give the digest of a partial file.
    if (n < chunk.size()) {
      if (std::ferror(f.get())) return Fail("invalid release file");
      break;
    }
  }
  return HexEncode(h.Final());
}

// Member order is fixed here and file order comes from the map. Any change to either alters the
// signed bytes, so manifests signed earlier would no longer pass Verify.
std::string CanonicalManifest(const Manifest& m) {
  json::Writer w;
  w.BeginObject().Member("schema", m.Schema).Member("version", m.Version).Member("released_at", m.ReleasedAt);
  w.Key("files").BeginObject();
  for (const auto& [name, digest] : m.Files) w.Member(name, digest);
  w.EndObject().EndObject();
  return w.Take();
}

// Verify compares this text with the whole of release.json, so the order of members is part of the
// format.
std::string CanonicalEnvelope(const Envelope& e) {
  json::Writer w;
  w.BeginObject().Member("key_id", e.KeyID).Member("payload", e.Payload).Member("signature", e.Signature).EndObject();
  return w.Take();
}

}  // namespace vinu::home::distribution
