// -backup and -restore on a real installation folder, with the password
// given on standard input as an operator's script would give it.
#include "home/snapshot_operations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "home/installation_fixture_test_util.h"
#include "home/supervisor.h"

namespace vinu::home {
namespace {

namespace fs = std::filesystem;
using testutil::installationFixture;
using testutil::readAll;
using testutil::writeAll;

constexpr std::string_view kPassword = "a long enough password";

// Runs fn with standard input reading the given bytes (then the end of input).
template <class Fn>
auto withStdin(const std::string& input, Fn&& fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  auto result = fn();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return result;
}

TEST(BackupPassword, LineRules) {
  struct Case {
    std::string input;
    std::string password;  // empty: refused
  };
  const std::string max(1024, 'p');
  const std::vector<Case> cases = {
      {"elevenbytes\r\n", ""},
      {"twelve bytes\r\n", "twelve bytes"},
      {"twelve bytes\n", "twelve bytes"},
      {"twelve bytes", "twelve bytes"},           // no line end at all
      {"twelve bytes\r", "twelve bytes"},         // a lone carriage return goes too
      {"twelve bytes\n\n", "twelve bytes"},       // only the first line counts
      {" spaces kept \n", " spaces kept "},       // nothing is trimmed
      {"twelve bytes\r\r\n", "twelve bytes\r"},   // one "\r" only
      {max + "\r\n", max},                        // 1026 bytes with the line end
      {max + "p\n", ""},                          // 1025 bytes
      {max + "pp", ""},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = withStdin(c.input, [] { return backupPassword(); });
    if (c.password.empty()) {
      ASSERT_FALSE(got) << c.input.size();
      EXPECT_EQ(got.error().text(), "enter a backup password of 12 to 1024 bytes on stdin");
    } else {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, c.password);
    }
  }
}

struct snapshotFixture {
  installationFixture f;
  std::string backup = f.tmp / "room.vinubak";
  std::string programs = f.tmp / "programs";

  Result<void> create(const std::string& config) {
    return withStdin(std::string(kPassword) + "\n", [&] { return createSnapshot(config, backup); });
  }
  Result<void> restore(const std::string& destination) {
    return withStdin(std::string(kPassword) + "\n", [&] { return restoreSnapshot(backup, destination, programs); });
  }
};

TEST(Snapshot, RestoredInstallationPointsAtItsNewFolderAndLoads) {
  snapshotFixture s;
  auto made = s.create(s.f.configPath);
  ASSERT_TRUE(made) << made.error().text();

  // The original must not be running while its backup is restored here.
  {
    auto guard = instanceGuard(s.f.dir);
    ASSERT_TRUE(guard);
    auto r = s.restore(s.f.tmp / "moved");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "stop the original VINU installation before restoring");
    EXPECT_FALSE(fs::exists(s.f.tmp / "moved"));
  }
  const std::string moved = s.f.tmp / "moved";
  auto restored = s.restore(moved);
  ASSERT_TRUE(restored) << restored.error().text();

  auto cfg = readConfig(moved + "/home.json");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->DataDir, moved);
  EXPECT_EQ(cfg->BinDir, s.programs);
  EXPECT_EQ(cfg->CertFile, moved + "/tls.local.bundle.pem");
  EXPECT_EQ(cfg->KeyFile, cfg->CertFile);
  EXPECT_EQ(readAll(moved + "/home.json").substr(0, 4), "{\n  ");
  // The room's secrets and certificate are the same bytes.
  EXPECT_EQ(readAll(moved + "/room.env"), readAll(s.f.dir + "/room.env"));
  EXPECT_EQ(readAll(cfg->CertFile), readAll(s.f.dir + "/tls.local.bundle.pem"));
  auto loaded = loadInstallation(moved + "/home.json", s.f.clock);
  EXPECT_TRUE(loaded) << loaded.error().text();

  // A second restore into the same place is refused.
  auto again = s.restore(moved);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "restore destination already exists");
}

TEST(Snapshot, BackupRefusals) {
  snapshotFixture s;
  // Running: refused before the password is even read.
  {
    auto guard = instanceGuard(s.f.dir);
    ASSERT_TRUE(guard);
    auto r = s.create(s.f.configPath);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "stop this VINU installation before taking a consistent backup");
  }
  // A home.json outside its data folder.
  const std::string elsewhere = s.f.tmp / "elsewhere.json";
  writeAll(elsewhere, readAll(s.f.configPath));
  auto r = s.create(elsewhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "backup requires home.json inside data_dir");
  // A bad password line.
  r = withStdin("short\n", [&] { return createSnapshot(s.f.configPath, s.backup); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "enter a backup password of 12 to 1024 bytes on stdin");
  EXPECT_FALSE(fs::exists(s.backup));
}

// Backups whose home.json the restore cannot place.
TEST(Snapshot, RestoreRefusesPathsItCannotPlace) {
  struct Case {
    std::string dataDir, certFile, error;
  };
  const std::vector<Case> cases = {
      {".", "tls.pem", "backup uses legacy relative state paths; resolve them before migration"},
      {"/srv/old-room", "/etc/ssl/private/tls.pem",
       "backup references a certificate outside protected state: /etc/ssl/private/tls.pem"},
      {"/srv/old-room", "../tls.pem", "backup references a certificate outside protected state: ../tls.pem"},
  };
  for (const auto& c : cases) {
    snapshotFixture s;
    Config cfg;
    cfg.DataDir = c.dataDir;
    cfg.CertFile = c.certFile;
    cfg.KeyFile = c.certFile;
    const std::string state = s.f.tmp / "state";
    fs::create_directories(state);
    writeAll(state + "/home.json", EncodeConfig(cfg));
    writeAll(state + "/room.env", "ROOM_HASH=x\n");
    ASSERT_TRUE(snapshots::Create(state, s.backup, kPassword));
    auto r = s.restore(s.f.tmp / "dest");
    ASSERT_FALSE(r) << c.certFile;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(fs::exists(s.f.tmp / "dest"));
  }
}

}  // namespace
}  // namespace vinu::home
