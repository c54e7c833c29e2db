#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vinu::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vinu-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir;
};

TEST_F(FilesTest, WriteAtomicReplacesWholeFileAndLeavesNoTemporary) {
  const auto path = JoinPath(dir, "state.json");
  ASSERT_TRUE(WriteAtomic(path, "first", kSecretFileMode));
  ASSERT_TRUE(WriteAtomic(path, "second", kSecretFileMode, ".pending-"));
  EXPECT_EQ(ReadFileLimited(path, 100).value(), "second");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});

  // A failed rename (the target is a folder) removes the temporary file.
  const auto folder = JoinPath(dir, "busy");
  ASSERT_TRUE(MakeDirs(JoinPath(folder, "inner")));
  EXPECT_FALSE(WriteAtomic(folder, "x"));
  EXPECT_EQ(names(), (std::vector<std::string>{"busy", "state.json"}));
  EXPECT_FALSE(WriteAtomic(JoinPath(dir, "missing/x"), "x"));
}

TEST_F(FilesTest, CreateExclusiveNeverReplaces) {
  const auto path = JoinPath(dir, "account.key");
  ASSERT_TRUE(CreateExclusive(path, "secret"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(CreateExclusive(path, "other"));
  EXPECT_EQ(ReadFileLimited(path, 100).value(), "secret");
  // Not even through a dangling link.
  const auto link = JoinPath(dir, "link");
  ASSERT_EQ(::symlink(JoinPath(dir, "target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(CreateExclusive(link, "x"));
  EXPECT_TRUE(NotExists(JoinPath(dir, "target")).value());
}

TEST_F(FilesTest, MakeDirsSetsModes) {
  const auto deep = JoinPath(dir, "a/b/c");
  ASSERT_TRUE(MakeDirs(deep, kSecretDirMode));
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_EQ(modeOf(JoinPath(dir, "a")), 0755u);
  ASSERT_TRUE(MakeDirs(JoinPath(dir, "a"), 0700, true));
  EXPECT_EQ(modeOf(JoinPath(dir, "a")), 0700u);
  std::ofstream(JoinPath(dir, "file")) << "x";
  EXPECT_FALSE(MakeDirs(JoinPath(dir, "file")));
}

TEST_F(FilesTest, ReadFileLimitedRefusesLongFiles) {
  const auto path = JoinPath(dir, "f");
  std::ofstream(path) << std::string(100, 'x');
  EXPECT_EQ(ReadFileLimited(path, 100).value().size(), 100u);
  auto tooLong = ReadFileLimited(path, 99);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "file too large");
  EXPECT_FALSE(ReadFileLimited(JoinPath(dir, "absent"), 10));
  EXPECT_FALSE(ReadFileLimited(dir, 10));
  EXPECT_TRUE(NotExists(JoinPath(dir, "absent")).value());
  EXPECT_FALSE(NotExists(path).value());
}

TEST_F(FilesTest, WalkIsLexicalAndDoesNotFollowLinks) {
  ASSERT_TRUE(MakeDirs(JoinPath(dir, "b/inner")));
  std::ofstream(JoinPath(dir, "b/inner/z")) << "zz";
  std::ofstream(JoinPath(dir, "a")) << "a";
  std::ofstream(JoinPath(dir, "B")) << "B";
  ASSERT_EQ(::symlink("/etc", JoinPath(dir, "c-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(JoinPath(dir, "d-fifo").c_str(), 0600), 0);

  std::vector<std::string> seen;
  ASSERT_TRUE(Walk(dir, [&](const WalkEntry& e) -> Result<void> {
    const char* kind = e.kind == EntryKind::File ? "file" : e.kind == EntryKind::Directory ? "dir"
                       : e.kind == EntryKind::Symlink ? "link" : "other";
    seen.push_back(e.relative + ":" + kind + (e.kind == EntryKind::File ? ":" + std::to_string(e.size) : ""));
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"B:file:1", "a:file:1", "b:dir", "b/inner:dir", "b/inner/z:file:2",
                                            "c-link:link", "d-fifo:other"}));

  int visits = 0;
  auto stopped = Walk(dir, [&](const WalkEntry&) -> Result<void> {
    ++visits;
    return Fail("stop");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "stop");
  EXPECT_EQ(visits, 1);
}

// Every caller must return only after a sync that began after it arrived, and
// callers that arrive while a sync runs share later ones instead of queueing
// one each.
TEST(DirSyncGroup, CallersReturnAfterASyncThatBeganAfterThemAndShareIt) {
  std::mutex mu;
  int tick = 0;
  std::vector<std::pair<int, int>> syncs;  // begin and end tick of each sync
  std::promise<void> releaseFirst;
  std::shared_future<void> firstReleased = releaseFirst.get_future().share();
  bool failNext = false;
  DirSyncGroup group([&]() -> Result<void> {
    std::size_t index;
    bool fail;
    {
      std::lock_guard lock(mu);
      index = syncs.size();
      syncs.push_back({++tick, 0});
      fail = failNext;
    }
    if (index == 0) firstReleased.wait();
    std::lock_guard lock(mu);
    syncs[index].second = ++tick;
    if (fail) return Fail("sync failed");
    return {};
  });

  struct Call {
    int arrived = 0, returned = 0;
    bool ok = false;
  };
  std::vector<Call> calls(6);
  auto call = [&](Call& c) {
    {
      std::lock_guard lock(mu);
      c.arrived = ++tick;
    }
    c.ok = group.Sync().has_value();
    std::lock_guard lock(mu);
    c.returned = ++tick;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(call, std::ref(calls[0]));
  while (true) {  // the first sync is running and held
    {
      std::lock_guard lock(mu);
      if (!syncs.empty()) break;
    }
    std::this_thread::yield();
  }
  for (std::size_t i = 1; i < calls.size(); ++i) threads.emplace_back(call, std::ref(calls[i]));
  // Give the late callers time to line up behind the held sync; if one is slower
  // it only starts a sync of its own, which the checks below allow.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  releaseFirst.set_value();
  for (auto& t : threads) t.join();

  for (const auto& c : calls) {
    EXPECT_TRUE(c.ok);
    const bool covered = std::any_of(syncs.begin(), syncs.end(), [&](const auto& s) {
      return s.first > c.arrived && s.second < c.returned;
    });
    EXPECT_TRUE(covered) << "returned at " << c.returned << " without a sync begun after " << c.arrived;
  }
  EXPECT_LE(syncs.size(), 3u) << "six callers should share syncs";

  // The error of the sync a caller waited for reaches it.
  failNext = true;
  EXPECT_FALSE(group.Sync());
  failNext = false;
  EXPECT_TRUE(group.Sync());
}

TEST_F(FilesTest, ReplaceFileLeavesTheFolderSyncToTheCaller) {
  const std::string path = dir + "/record.json";
  ASSERT_TRUE(ReplaceFile(path, "one", 0600, ".pending-"));
  ASSERT_TRUE(ReplaceFile(path, "two", 0600, ".pending-"));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "two");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  DirSyncGroup group(dir);
  EXPECT_TRUE(group.Sync());
  DirSyncGroup missing(dir + "/absent");
  EXPECT_FALSE(missing.Sync());
}

TEST(Paths, JoinAndSplit) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
  EXPECT_EQ(BaseName("/a/b"), "b");
}

}  // namespace
}  // namespace vinu::files
