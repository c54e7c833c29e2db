#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Many threads writing at once: every file lands whole under its name with
// its mode, batches share folder syncs, a file that cannot be written fails
// alone, and a failing folder sync fails (and removes) every file of its batch.
TEST_F(FilesTest, BatchWriterWritesConcurrentFilesWithSharedSyncs) {
  std::atomic<int> syncs{0};
  std::atomic<bool> failSync{false};
  BatchWriter writer(dir, 0600, ".pending-", [&]() -> Result<void> {
    ++syncs;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow disk lets batches gather
    if (failSync) return Fail("sync failed");
    return SyncDir(dir);
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i) + ".json";
        ok += writer.Write(name, "content of " + name).has_value();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_LT(syncs.load(), 80) << "writes under way together share a folder sync";
  const auto written = names();
  ASSERT_EQ(written.size(), 80u);
  for (const auto& n : written) {
    std::ifstream in(dir + "/" + n);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "content of " + n);
    EXPECT_EQ(modeOf(dir + "/" + n), 0600u);
  }

  EXPECT_FALSE(writer.Write("missing-folder/x.json", "x"));  // rename fails: alone
  EXPECT_TRUE(writer.Write("after.json", "y"));
  failSync = true;
  EXPECT_FALSE(writer.Write("unsynced.json", "z"));
  EXPECT_EQ(names().size(), 81u) << "neither the failed file nor a temporary is left";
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
