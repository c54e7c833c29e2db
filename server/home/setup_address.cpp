/*
 * Moves an installation that nobody has joined to another public IPv4 address while keeping the
 * keys in its invitation. correctSetupAddress first runs its checks, then builds the new
 * home.json, room.env and bootstrap QR image in memory, then copies the old contents into a backup
 * folder, and only after that replaces the files one by one. A refusal before the backup step
 * therefore leaves the installation as it was. One setupFile per file carries the path, the old
 * text and the new text through these steps, and the old text is what a failed replacement writes
 * back.
 */
#include "home/setup_address.h"

#include <array>

#include "core/address.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/qr.h"
#include "core/url.h"
#include "home/config.h"
#include "home/private_qr.h"
#include "home/secrets.h"
#include "home/setup_files.h"
#include "tools/keygen/invite.h"

namespace vinu::home {
namespace {

constexpr std::size_t kMaxRoomEnv = 16 << 20;
constexpr std::size_t kMaxImage = 16 << 20;

// A file's name and its old and new contents; the secrets among them are
// wiped when the operation ends.
struct setupFile {
  std::string path;
  std::string before;
  std::string after;
  ~setupFile() {
    crypto::SecureWipe(before);
    crypto::SecureWipe(after);
  }
};

}  // namespace

Result<void> replaceSetupFile(const std::string& path, std::string_view content) {
  return files::WriteAtomic(path, content, files::Access::Secret, ".setup-", ".new");
}

Result<void> correctSetupAddress(const std::string& configPath, std::string_view newIp,
                                 const setupAddressOptions& options) {
  // An empty std::function tests as false, so default options select replaceSetupFile.
  const auto replace = options.replaceFile ? options.replaceFile : replaceSetupFile;

  // 1. A public IPv4 address.
  const auto ip = net::IpAddress::Parse(newIp);
  if (!ip || !ip->Is4() || ip->IsPrivate() || ip->IsLoopback() || !ip->IsGlobalUnicast())
    return Fail("setup correction requires a public IPv4");
  // The parsed address is written out again, so the URL and the TURN record get the same spelling
  // whatever form newIp had.
  const std::string ipText = ip->ToString();

  // 2-3. Only a setup for automatic certificates.
  auto cfg = readConfig(configPath);
  if (!cfg) return Fail(cfg.error());
  if (!cfg->Acme) return Fail("only unfinished automatic-certificate setup can be corrected");

  // 4-5. No certificate yet.
  auto base = ConfigDirectory(configPath);
  if (!base) return Fail(base.error());
  const std::string dataDir = ResolvePath(*base, cfg->DataDir);
  const std::string certFile = ResolvePath(*base, cfg->CertFile);
  // A failed check counts like an existing certificate: without a definite "absent" the correction
  // stops.
  if (auto absent = files::NotExists(certFile); !absent || !*absent)
    return Fail("certificate already exists; use the normal migration procedure");

  // 6-7. Nobody in the access state.
  if (auto nobody = checkNobodyJoined(dataDir, missingAccessState::isAnError,
                                      "installation already admitted devices; use the normal migration procedure");
      !nobody)
    return nobody;

  // 8-9. The new public URL always names its port.
  auto current = net::ParseUrl(cfg->PublicURL);
  if (!current || current->scheme != "https" || current->Hostname().empty()) return Fail("invalid original setup URL");
  const std::string port = current->Port().empty() ? "443" : current->Port();
  const std::string newUrl = "https://" + ipText + ":" + port;
  // Returning here, before the backup, makes a repeated run a no-op. A URL without a port differs
  // from newUrl even for the same address, so it is still rewritten.
  if (newUrl == cfg->PublicURL) return {};

  // 10. room.env, read and checked.
  const std::string roomEnvPath = files::JoinPath(dataDir, kRoomEnvFile);
  auto envText = files::ReadFileLimited(roomEnvPath, kMaxRoomEnv);
  if (!envText) return Fail(envText.error());
  // The raw text is kept beside the parsed secrets because the rewriting works on lines and the
  // backup needs the exact bytes.
  setupFile roomEnv{.path = roomEnvPath, .before = std::move(*envText), .after = {}};
  auto secrets = readSecrets(roomEnvPath);
  if (!secrets) return Fail(secrets.error());

  // 11. The compact invitation, which carries the address.
  const std::string& oldCode = secrets->Get("INVITE_COMPACT");
  if (oldCode.size() <= 5 || !oldCode.starts_with(keygen::kCompactPrefix))
    return Fail("unsupported bootstrap invite format");
  auto invite = keygen::DecodeCompact(oldCode);
  if (!invite) return Fail("invalid bootstrap invite");

  // Rewriting 1-2. The same keys, the new address.
  invite->discoveryUrl = newUrl;
  const std::string code = keygen::EncodeCompact(*invite);
  // 3.
  roomEnv.after = rewriteInvitationLines(roomEnv.before, code, keygen::JoinUrl(newUrl, code), keygen::JoinApp(code),
                                         lineEnds::unix);
  // 4.
  Config newCfg = *cfg;
  newCfg.PublicURL = newUrl;
  if (newCfg.Turn) newCfg.Turn->PublicIP = ipText;
  setupFile config{.path = configPath, .before = {}, .after = EncodeConfig(newCfg)};
  // 5.
  auto png = qr::EncodePng(code, kPrivateQrPixels);
  if (!png) return Fail(png.error());
  setupFile image{.path = files::JoinPath(dataDir, kBootstrapQrFile), .before = {}, .after = std::string(AsText(*png))};

  // 6. The backup, kept whatever happens next.
  const Bytes random = crypto::RandomBytes(8);
  std::uint64_t number = 0;
  // Packs the eight bytes with the first one highest: bytes ending in 1, 2 after zeros give 1 *
  // 256 + 2 = 258.
  for (std::uint8_t b : random) number = number << 8 | b;
  const std::string backup = files::JoinPath(dataDir, std::string(kAddressBackupPrefix) + std::to_string(number));
  if (auto made = files::MakeDirs(backup, files::Access::Secret); !made) return made;
  std::array<setupFile*, 3> all{&config, &roomEnv, &image};
  for (setupFile* f : all) {
    // room.env was read earlier, and its new text derives from that reading, so the same bytes go
    // into the backup.
    if (f != &roomEnv) {
      auto read = files::ReadFileLimited(f->path, f == &image ? kMaxImage : kMaxConfigBytes * 1024);
      if (!read) return Fail(read.error());
      f->before = std::move(*read);
    }
    auto copied = files::CreateExclusive(files::JoinPath(backup, std::string(files::BaseName(f->path))), f->before,
                                         files::Access::Secret);
    if (!copied) return copied;
  }

  // 7. The three files; on a failure every one goes back.
  for (setupFile* f : all) {
    if (replace(f->path, f->after)) continue;
    Result<void> restored;
    // The loop goes on after a failed write-back so that the other files still get their old
    // contents; restored keeps the last error. Files not yet replaced are simply written again
    // with what they held.
    for (setupFile* g : all) {
      if (auto back = replaceSetupFile(g->path, g->before); !back) restored = back;
    }
    return Fail("address correction failed; backup retained; restoration error: " +
                (restored ? std::string("none, every file was put back") : restored.error().text()));
  }
  return {};
}

}  // namespace vinu::home
