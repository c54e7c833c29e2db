// The POSIX supervision facilities that the supervisor's own tests do not
// reach: protecting a restored folder, and the instance lock's life.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/test_temp_dir.h"
#include "home/installation_fixture_test_util.h"
#include "home/platform.h"

namespace vinu::home::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The 07777 mask drops
// the file type bits, which lets the result be compared directly with 0700 or 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ProtectStateDirectory, OwnerOnlyAllTheWayDownWithoutFollowingLinks) {
  vinu::testutil::TempDir tmp;
  const std::string root = tmp / "restored";
  const std::string outside = tmp / "outside.txt";
  fs::create_directories(root + "/queue/access");
  home::testutil::writeAll(root + "/room.env", "x");
  home::testutil::writeAll(root + "/queue/access/state.json", "{}");
  home::testutil::writeAll(outside, "not ours");
  ::chmod(outside.c_str(), 0644);
  ::chmod((root + "/queue").c_str(), 0777);
  ::chmod((root + "/room.env").c_str(), 0666);
  // The link lies inside the protected tree and its target outside, so a walk that followed links
  // would change outside.txt from 0644 and the last mode check would notice.
  fs::create_symlink(outside, root + "/link");

  ASSERT_TRUE(ProtectStateDirectory(root));
  for (const auto& dir : {root, root + "/queue", root + "/queue/access"}) EXPECT_EQ(modeOf(dir), 0700u) << dir;
  for (const auto& file : {root + "/room.env", root + "/queue/access/state.json"})
    EXPECT_EQ(modeOf(file), 0600u) << file;
  EXPECT_EQ(modeOf(outside), 0644u);  // the link's target is not ours to change

  // The root must be an existing directory: a missing path and a plain file are both refused.
  EXPECT_FALSE(ProtectStateDirectory(tmp / "missing"));
  EXPECT_FALSE(ProtectStateDirectory(outside));
}

TEST(InstanceLock, HeldUntilReleased) {
  auto first = instanceLock::Acquire("VINUHome-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(first);
  // The second attempt comes from this same process, so the lock must exclude within a process
  // too. The process id in the name keeps parallel test runs from meeting.
  auto second = instanceLock::Acquire("VINUHome-test-" + std::to_string(::getpid()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "held by another process");
  EXPECT_TRUE(instanceLock::Acquire("VINUHome-other-" + std::to_string(::getpid())));
  first->Release();
  first->Release();  // twice is harmless
  // Succeeds while first still exists, so Release itself gives the name up, not the destructor.
  EXPECT_TRUE(instanceLock::Acquire("VINUHome-test-" + std::to_string(::getpid())));
}

}  // namespace
}  // namespace vinu::home::platform
