/*
 * Exports the QR images of a fixture installation and compares the files on disk with what the
 * encoder gives for the same texts. The tests change room.env or the image files between calls to
 * exportPrivateQR, then look at the error text, the modification times and which files exist.
 * Temporary files are searched for after a replacement and after a failed export.
 */
#include "home/private_qr.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/qr.h"
#include "home/installation_fixture_test_util.h"

namespace vinu::home {
namespace {

using testutil::installationFixture;
namespace fs = std::filesystem;

// Matches the ".qr-" prefix that the exporter passes to WriteAtomic for its temporary files. Only
// the top level of dir is searched.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".qr-")) found.push_back(e.path().string());
  }
  return found;
}

TEST(PrivateQr, WritesBothImagesOnceAndOnlyWhenTheyChange) {
  installationFixture f;
  ASSERT_TRUE(exportPrivateQR(f.configPath));
  const std::string owner = f.dir + "/owner-activation.png";
  const std::string bootstrap = f.dir + "/bootstrap-room.png";
  auto secrets = readSecrets(f.roomEnvPath());
  ASSERT_TRUE(secrets);
  // The images hold exactly the two codes (zbarimg reads them back in the
  // system test); here, the bytes are those of the encoder for those texts.
  EXPECT_EQ(testutil::readAll(owner),
            AsText(*qr::EncodePng("VINUOWNER1." + secrets->Get("ACCESS_OWNER_TOKEN"), kPrivateQrPixels)));
  EXPECT_EQ(testutil::readAll(bootstrap), AsText(*qr::EncodePng(secrets->Get("INVITE_COMPACT"), kPrivateQrPixels)));
  EXPECT_EQ(fs::status(owner).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Unchanged secrets: nothing is written again.
  const auto ownerTime = fs::last_write_time(owner);
  const auto bootstrapTime = fs::last_write_time(bootstrap);
  // Moving the time back an hour makes a rewrite visible even where the file system's clock is
  // coarse.
  fs::last_write_time(owner, ownerTime - std::chrono::hours(1));
  ASSERT_TRUE(exportPrivateQR(f.configPath));
  EXPECT_EQ(fs::last_write_time(owner), ownerTime - std::chrono::hours(1));
  EXPECT_EQ(fs::last_write_time(bootstrap), bootstrapTime);

  // A damaged image is replaced.
  testutil::writeAll(bootstrap, "not a png");
  ASSERT_TRUE(exportPrivateQR(f.configPath));
  EXPECT_EQ(testutil::readAll(bootstrap), AsText(*qr::EncodePng(secrets->Get("INVITE_COMPACT"), kPrivateQrPixels)));
  EXPECT_TRUE(leftovers(f.dir).empty());
}

TEST(PrivateQr, RefusesWithoutBothCodesAndWritesNothing) {
  struct Case {
    const char* key;
    std::string value;
  };
  // Lengths 42 and 44 lie on either side of the required 43, so a test for a minimum or a maximum
  // alone would let one of them through.
  const Case cases[] = {
      {"ACCESS_OWNER_TOKEN", std::string(42, 'a')},
      {"ACCESS_OWNER_TOKEN", std::string(44, 'a')},
      {"ACCESS_OWNER_TOKEN", ""},
      {"INVITE_COMPACT", ""},
  };
  for (const auto& c : cases) {
    installationFixture f;
    std::string env = f.roomEnv();
    // The leading newline ties the match to the start of a line, and + 1 steps over it. The key
    // must therefore not be on the first line of the fixture's room.env.
    const auto at = env.find(std::string("\n") + c.key + "=") + 1;
    const auto end = env.find('\n', at);
    env.replace(at, end - at, std::string(c.key) + "=" + c.value);
    f.setRoomEnv(env);
    auto r = exportPrivateQR(f.configPath);
    ASSERT_FALSE(r) << c.key << " " << c.value.size();
    EXPECT_EQ(r.error().text(), "owner/bootstrap invitations unavailable");
    EXPECT_FALSE(fs::exists(f.dir + "/owner-activation.png"));
    EXPECT_FALSE(fs::exists(f.dir + "/bootstrap-room.png"));
  }
}

TEST(PrivateQr, FailedReplacementLeavesNoTemporaryFile) {
  installationFixture f;
  // A folder where the image should go: the rename over it fails.
  fs::create_directory(f.dir + "/bootstrap-room.png");
  testutil::writeAll(f.dir + "/bootstrap-room.png/x", "");
  // The owner image is written before the bootstrap one is tried, so this failed call still leaves
  // it behind. It is removed below so that its absence after the next export means something.
  auto r = exportPrivateQR(f.configPath);
  EXPECT_FALSE(r);
  EXPECT_TRUE(leftovers(f.dir).empty());
  // A room.env that fails its checks stops the export before any image.
  fs::remove(f.dir + "/owner-activation.png");
  // readSecrets refuses this file before the two codes are looked at, hence the signing key error
  // and not the one about missing invitations.
  f.setRoomEnv("SERVER_MODE=LIGHT\n");
  r = exportPrivateQR(f.configPath);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid room signing keys");
  EXPECT_FALSE(fs::exists(f.dir + "/owner-activation.png"));
}

}  // namespace
}  // namespace vinu::home
