#include "home/private_qr.h"

#include "core/crypto.h"
#include "core/files.h"
#include "core/qr.h"
#include "home/config.h"
#include "home/secrets.h"

namespace vinu::home {
namespace {

// A QR image is a few kilobytes; a file far larger is not ours to compare.
constexpr std::size_t kMaxImageBytes = 16 << 20;
constexpr std::size_t kOwnerTokenLength = 43;

// Writes the image unless the file already holds exactly these bytes.
Result<void> writeIfChanged(const std::string& path, std::string_view content) {
  auto png = qr::EncodePng(content, kPrivateQrPixels);
  if (!png) return Fail(png.error());
  auto absent = files::NotExists(path);
  if (!absent) return Fail(absent.error());
  if (!*absent) {
    auto existing = files::ReadFileLimited(path, kMaxImageBytes);
    if (existing && *existing == AsText(*png)) return {};
    if (!existing && existing.error().text() != "file too large") return Fail(existing.error());
  }
  return files::WriteAtomic(path, AsText(*png), files::Access::Secret, ".qr-");
}

}  // namespace

Result<void> exportPrivateQR(const std::string& configPath) {
  // 1. Configuration and secrets.
  auto cfg = readConfig(configPath);
  if (!cfg) return Fail(cfg.error());
  auto dataDir = DataDirectory(configPath, *cfg);
  if (!dataDir) return Fail(dataDir.error());
  auto secrets = readSecrets(files::JoinPath(*dataDir, kRoomEnvFile));
  if (!secrets) return Fail(secrets.error());

  // 2. Both codes must be there.
  const std::string& token = secrets->Get("ACCESS_OWNER_TOKEN");
  const std::string& invitation = secrets->Get("INVITE_COMPACT");
  if (token.size() != kOwnerTokenLength || invitation.empty()) return Fail("owner/bootstrap invitations unavailable");

  // 3. The images.
  std::string ownerCode = std::string(kOwnerCodePrefix) + token;
  auto owner = writeIfChanged(files::JoinPath(*dataDir, kOwnerQrFile), ownerCode);
  crypto::SecureWipe(ownerCode);
  if (!owner) return owner;
  return writeIfChanged(files::JoinPath(*dataDir, kBootstrapQrFile), invitation);
}

}  // namespace vinu::home
