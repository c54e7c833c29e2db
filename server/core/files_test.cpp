#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
