#include "home/snapshot_operations.h"

#include <array>
#include <filesystem>

#include "core/crypto.h"
#include "core/files.h"
#include "home/config.h"
#include "home/platform.h"
#include "home/supervisor.h"

namespace vinu::home {
namespace {

namespace fs = std::filesystem;

// What the operations' callees left on the stack is wiped when they return:
// copies of the password that no code of ours made, such as the vector
// registers that the dynamic linker saves on the stack while it resolves a
// library function (they may still hold what the last memcpy moved).
constexpr std::size_t kOperationStackBytes = 256 * 1024;
struct stackWipe {
  ~stackWipe() { crypto::WipeStackBelow(kOperationStackBytes); }
};

// Wipes a password however the operation ends.
struct wipedText {
  std::string text;
  ~wipedText() { crypto::SecureWipe(text); }
};

fs::path nativePath(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }
std::string utf8(const fs::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// A certificate path of the backed-up configuration, moved into the restored
// folder; it must have been inside the recorded data folder.
Result<std::string> relocate(const std::string& path, const std::string& recordedDir, const std::string& destination) {
  const fs::path base = nativePath(recordedDir).lexically_normal();
  fs::path p = nativePath(path);
  if (!p.is_absolute()) p = base / p;
  const fs::path relative = p.lexically_normal().lexically_relative(base);
  const std::string text = utf8(relative);
  if (relative.empty() || text == ".." || text.starts_with("../") ||
      text.starts_with(std::string("..") + static_cast<char>(fs::path::preferred_separator)))
    return Fail("backup references a certificate outside protected state: " + path);
  return utf8((nativePath(destination) / relative).lexically_normal());
}

}  // namespace

Result<std::string> backupPassword() {
  std::array<char, 1026> line;
  auto n = platform::ReadSecretLine(line, "Backup password: ");
  if (!n) {
    crypto::SecureWipe(line.data(), line.size());
    return Fail(n.error());
  }
  std::size_t length = *n;
  if (length > 0 && line[length - 1] == '\n') --length;
  if (length > 0 && line[length - 1] == '\r') --length;
  std::string password;
  if (snapshots::PasswordOK(std::string_view(line.data(), length))) {
    // Always on the heap: a short string lives inside the object, and every
    // move would leave a copy behind in the object moved from.
    password.reserve(std::max<std::size_t>(length, 64));
    password.assign(line.data(), length);
  }
  crypto::SecureWipe(line.data(), line.size());
  if (password.empty()) return Fail("enter a backup password of 12 to 1024 bytes on stdin");
  return password;
}

Result<void> createSnapshot(const std::string& configPath, const std::string& output) {
  stackWipe wipeAtEnd;
  // 1-2. The configuration must be the data folder's own.
  auto cfg = readConfig(configPath);
  if (!cfg) return Fail(cfg.error());
  auto dataDir = DataDirectory(configPath, *cfg);
  if (!dataDir) return Fail(dataDir.error());
  auto configFile = snapshots::AbsolutePath(configPath);
  if (!configFile) return Fail(configFile.error());
  if (*configFile != utf8(nativePath(*dataDir) / "home.json"))
    return Fail("backup requires home.json inside data_dir");
  // 3. A running installation changes its files while they are read.
  auto guard = instanceGuard(*dataDir);
  if (!guard) return Fail("stop this VINU installation before taking a consistent backup");
  // 4.
  auto password = backupPassword();
  if (!password) return Fail(password.error());
  wipedText secret{std::move(*password)};
  return snapshots::Create(*dataDir, output, secret.text);
}

Result<void> restoreSnapshot(const std::string& backupPath, const std::string& destination,
                             const std::string& programDir) {
  stackWipe wipeAtEnd;
  // 1.
  auto password = backupPassword();
  if (!password) return Fail(password.error());
  wipedText secret{std::move(*password)};
  auto entries = snapshots::Read(backupPath, secret.text);
  if (!entries) return Fail(entries.error());

  // 2-3. The configuration, read by this version whatever version wrote it.
  auto object = json::ParseObject(entries->files.at("home.json"));
  if (!object) return Fail(object.error());
  auto cfg = DecodeConfig(*object, json::Mode::Lenient);
  if (!cfg) return Fail(cfg.error());
  if (!nativePath(cfg->DataDir).is_absolute())
    return Fail("backup uses legacy relative state paths; resolve them before migration");

  // 4. The original, if it is on this computer, must not be running.
  auto guard = instanceGuard(cfg->DataDir);
  if (!guard) return Fail("stop the original VINU installation before restoring");

  // 5-7. Paths into the new folder and to this computer's programs.
  auto target = snapshots::AbsolutePath(destination);
  if (!target) return Fail(target.error());
  auto programs = snapshots::AbsolutePath(programDir);
  if (!programs) return Fail(programs.error());
  for (std::string* path : {&cfg->CertFile, &cfg->KeyFile}) {
    if (path->empty()) continue;
    auto moved = relocate(*path, cfg->DataDir, *target);
    if (!moved) return Fail(moved.error());
    *path = std::move(*moved);
  }
  cfg->DataDir = *target;
  cfg->BinDir = *programs;
  std::string& stored = entries->files.at("home.json");
  crypto::SecureWipe(stored);
  stored = EncodeConfig(*cfg);

  // 8.
  return snapshots::Restore(*entries, *target, platform::ProtectStateDirectory);
}

}  // namespace vinu::home
