/*
 * Checks the file primitives against real files in a temporary folder: what ends up on disk, with
 * which access, and what is left behind after a failure. Tests built on the fixture get a new
 * folder per test, so none depends on another's files or on the order of running. Most follow one
 * path: change the folder through the library, then read content, access or names back. ASSERT
 * guards steps that later lines rely on, while EXPECT lets the test go on. Link, FIFO and mode-bit
 * checks are compiled only outside Windows.
 */
#include "core/files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/test_temp_dir.h"

namespace vinu::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on paths built
  // from an empty folder name.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  // When the access cannot be read, this records a failure and then returns Public, so the test
  // fails even if the caller was expecting Public.
  static Access accessOf(const std::string& p) {
    auto access = AccessOf(p);
    EXPECT_TRUE(access) << p;
    return access.value_or(Access::Public);
  }
  // Lists one level only, temporary files included, which is how leftovers are noticed. The order
  // of directory_iterator is unspecified, hence the sort before comparing.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Must stay declared before dir: members are initialized in declaration order, and dir takes its
  // value from temp.
  testutil::TempDir temp{"vinu-files-"};
  const std::string dir = temp.path();
};

TEST_F(FilesTest, WriteAtomicReplacesWholeFileAndLeavesNoTemporary) {
  const auto path = JoinPath(dir, "state.json");
  ASSERT_TRUE(WriteAtomic(path, "first", Access::Secret));
  ASSERT_TRUE(WriteAtomic(path, "second", Access::Secret, ".pending-"));
  EXPECT_EQ(ReadFileLimited(path, 100).value(), "second");
  EXPECT_EQ(accessOf(path), Access::Secret);
  // Bytes stay as written on every system: no line ends are translated.
  const std::string binary("a\r\nb\nc\x1a\0d", 9);
  // The length 9 given above is needed because of the NUL: without it the string would end after 7
  // bytes. Leaving out the access means Public, and the file was Secret until now, so this also
  // shows that a replacement does not inherit the old file's access.
  ASSERT_TRUE(WriteAtomic(path, binary));
  EXPECT_EQ(ReadFileLimited(path, 100).value(), binary);
  EXPECT_EQ(accessOf(path), Access::Public);
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});

  // A failed rename (the target is a folder) removes the temporary file.
  const auto folder = JoinPath(dir, "busy");
  ASSERT_TRUE(MakeDirs(JoinPath(folder, "inner")));
  EXPECT_FALSE(WriteAtomic(folder, "x"));
  EXPECT_EQ(names(), (std::vector<std::string>{"busy", "state.json"}));
  // The parent folder is not created on demand; a missing one is an error.
  EXPECT_FALSE(WriteAtomic(JoinPath(dir, "missing/x"), "x"));
}

TEST_F(FilesTest, CreateExclusiveNeverReplaces) {
  const auto path = JoinPath(dir, "account.key");
  ASSERT_TRUE(CreateExclusive(path, "secret"));
  // No access was passed: an exclusively created file is Secret by itself.
  EXPECT_EQ(accessOf(path), Access::Secret);
  EXPECT_FALSE(CreateExclusive(path, "other"));
  EXPECT_EQ(ReadFileLimited(path, 100).value(), "secret");
}

TEST_F(FilesTest, CreateExclusiveRefusesADanglingLink) {
#ifdef _WIN32
  GTEST_SKIP() << "making a symbolic link needs a privilege on Windows";
#else
  // The link exists but its target does not, so an existence check that follows links would find
  // the name free. The call must fail and must not create the target through the link.
  const auto link = JoinPath(dir, "link");
  ASSERT_EQ(::symlink(JoinPath(dir, "target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(CreateExclusive(link, "x"));
  EXPECT_TRUE(NotExists(JoinPath(dir, "target")).value());
#endif
}

TEST_F(FilesTest, MakeDirsSetsAccess) {
  const auto deep = JoinPath(dir, "a/b/c");
  ASSERT_TRUE(MakeDirs(deep, Access::Secret));
  // The requested access goes to the last folder of the path only; parents made on the way, such
  // as "a", are Public.
  EXPECT_EQ(accessOf(deep), Access::Secret);
  EXPECT_EQ(accessOf(JoinPath(dir, "a")), Access::Public);
  ASSERT_TRUE(MakeDirs(JoinPath(dir, "a"), Access::Secret));
  EXPECT_EQ(accessOf(JoinPath(dir, "a")), Access::Public) << "an existing folder keeps its access";
  // The unnamed stream is destroyed at the end of the statement, so the file is closed before
  // MakeDirs meets it. Only an existing folder counts as success, not a file of that name.
  std::ofstream(JoinPath(dir, "file")) << "x";
  EXPECT_FALSE(MakeDirs(JoinPath(dir, "file")));
}

TEST_F(FilesTest, MakeDirsForcesTheAccessOfAnExistingFolder) {
  const auto folder = JoinPath(dir, "a");
  ASSERT_TRUE(MakeDirs(folder));
  // The third argument applies the access to a folder that already exists, both when tightening
  // and when loosening it.
  ASSERT_TRUE(MakeDirs(folder, Access::Secret, true));
  EXPECT_EQ(accessOf(folder), Access::Secret);
  ASSERT_TRUE(MakeDirs(folder, Access::Public, true));
  EXPECT_EQ(accessOf(folder), Access::Public);
}

// The POSIX modes behind Access, exactly.
TEST_F(FilesTest, AccessIsTheseModesOnPosix) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits; Windows has access lists (MakeDirsSetsAccess checks those)";
#else
  // lstat looks at the entry itself rather than a link's target. The mask drops the file type but
  // keeps setuid, setgid and sticky, so a stray special bit would fail the comparison too.
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(MakeDirs(JoinPath(dir, "public/secret"), Access::Secret));
  ASSERT_TRUE(WriteAtomic(JoinPath(dir, "public/p"), "p"));
  ASSERT_TRUE(CreateExclusive(JoinPath(dir, "public/s"), "s"));
  EXPECT_EQ(modeOf(JoinPath(dir, "public")), 0755u);
  EXPECT_EQ(modeOf(JoinPath(dir, "public/secret")), 0700u);
  EXPECT_EQ(modeOf(JoinPath(dir, "public/p")), 0644u);
  EXPECT_EQ(modeOf(JoinPath(dir, "public/s")), 0600u);
#endif
}

TEST_F(FilesTest, RenameReplacesAndRemoveFileToleratesAbsence) {
  const auto a = JoinPath(dir, "a"), b = JoinPath(dir, "b");
  ASSERT_TRUE(WriteNewFile(a, "new", Access::Secret));
  EXPECT_FALSE(WriteNewFile(a, "again", Access::Secret)) << "never replaces";
  ASSERT_TRUE(WriteNewFile(b, "old", Access::Public));
  // The target exists and is Public while the source is Secret, so the checks below can tell whose
  // content and access survive.
  ASSERT_TRUE(Rename(a, b));
  EXPECT_EQ(ReadFileLimited(b, 10).value(), "new");
  EXPECT_EQ(accessOf(b), Access::Secret) << "the moved file keeps its own access";
  EXPECT_TRUE(NotExists(a).value());
  ASSERT_TRUE(RemoveFile(b));
  EXPECT_TRUE(NotExists(b).value());
  EXPECT_TRUE(RemoveFile(b)) << "nothing there is no error";
  ASSERT_TRUE(MakeDirs(a));
  EXPECT_FALSE(RemoveFile(a)) << "never a folder";
}

TEST_F(FilesTest, UnicodeNamesRoundTrip) {
  // Holds two-, three- and four-byte UTF-8 sequences; the last becomes a surrogate pair where
  // paths are UTF-16.
  const std::string name = "caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x94\x91";  // café-日本-🔑
  ASSERT_TRUE(MakeDirs(JoinPath(dir, name)));
  ASSERT_TRUE(WriteAtomic(JoinPath(dir, name + "/" + name + ".json"), "{}"));
  EXPECT_EQ(ReadFileLimited(JoinPath(dir, name + "/" + name + ".json"), 10).value(), "{}");
  std::vector<std::string> seen;
  ASSERT_TRUE(Walk(dir, [&](const WalkEntry& e) -> Result<void> {
    seen.push_back(e.relative);
    return {};
  }));
  // Relative paths use "/" on every system, and a folder is reported before its content.
  EXPECT_EQ(seen, (std::vector<std::string>{name, name + "/" + name + ".json"}));
}

TEST_F(FilesTest, ReadFileLimitedRefusesLongFiles) {
  const auto path = JoinPath(dir, "f");
  std::ofstream(path) << std::string(100, 'x');
  // The limit is inclusive: 100 bytes pass with a limit of 100 and are refused with 99, rather
  // than cut short.
  EXPECT_EQ(ReadFileLimited(path, 100).value().size(), 100u);
  auto tooLong = ReadFileLimited(path, 99);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "file too large");
  EXPECT_FALSE(ReadFileLimited(JoinPath(dir, "absent"), 10));
  EXPECT_FALSE(ReadFileLimited(dir, 10));
  EXPECT_TRUE(NotExists(JoinPath(dir, "absent")).value());
  EXPECT_FALSE(NotExists(path).value());
}

TEST_F(FilesTest, WalkIsLexicalAndStoppable) {
  ASSERT_TRUE(MakeDirs(JoinPath(dir, "b/inner")));
  std::ofstream(JoinPath(dir, "b/inner/z")) << "zz";
  std::ofstream(JoinPath(dir, "a")) << "a";
  // Upper case sorts first; "B" would be the folder "b" again on Windows.
  std::ofstream(JoinPath(dir, "Z")) << "Z";

  std::vector<std::string> seen;
  ASSERT_TRUE(Walk(dir, [&](const WalkEntry& e) -> Result<void> {
    seen.push_back(e.relative + (e.kind == EntryKind::File ? ":" + std::to_string(e.size) : ":dir"));
    return {};
  }));
  // "Z" (0x5A) sorts before "a" (0x61), and the content of "b" follows it directly.
  EXPECT_EQ(seen, (std::vector<std::string>{"Z:1", "a:1", "b:dir", "b/inner:dir", "b/inner/z:2"}));

  int visits = 0;
  // The first error a callback returns ends the walk and becomes its result, so one of the five
  // entries is visited.
  auto stopped = Walk(dir, [&](const WalkEntry&) -> Result<void> {
    ++visits;
    return Fail("stop");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "stop");
  EXPECT_EQ(visits, 1);
}

TEST_F(FilesTest, WalkReportsLinksAndSpecialFilesWithoutFollowing) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege and FIFOs do not exist on Windows";
#else
  ASSERT_TRUE(MakeDirs(JoinPath(dir, "b/inner")));
  std::ofstream(JoinPath(dir, "b/inner/z")) << "zz";
  std::ofstream(JoinPath(dir, "a")) << "a";
  std::ofstream(JoinPath(dir, "B")) << "B";
  // If the walk followed this link, entries from /etc would appear in the list. A FIFO without a
  // writer would block whoever opens it for reading, so it has to be classified without being
  // opened.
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
#endif
}

// Many threads writing at once: every file lands whole under its name with
// its access, batches share folder syncs, a file that cannot be written fails
// alone, and a failing folder sync fails (and removes) every file of its batch.
TEST_F(FilesTest, BatchWriterWritesConcurrentFilesWithSharedSyncs) {
  std::atomic<int> syncs{0};
  std::atomic<bool> failSync{false};
  // The callback stands in for the folder sync, so the test can count, slow down and fail it. The
  // counters are atomic because several threads write at once.
  BatchWriter writer(dir, Access::Secret, ".pending-", [&]() -> Result<void> {
    ++syncs;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow disk lets batches gather
    if (failSync) return Fail("sync failed");
    return SyncDir(dir);
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them thanks to the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i) + ".json";
        ok += writer.Write(name, "content of " + name).has_value();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  // 8 threads with 10 files each make 80 writes, so one sync per file would give 80.
  EXPECT_LT(syncs.load(), 80) << "writes under way together share a folder sync";
  const auto written = names();
  ASSERT_EQ(written.size(), 80u);
  for (const auto& n : written) {
    std::ifstream in(dir + "/" + n, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "content of " + n);
    EXPECT_EQ(accessOf(dir + "/" + n), Access::Secret);
  }

  EXPECT_FALSE(writer.Write("missing-folder/x.json", "x"));  // rename fails: alone
  EXPECT_TRUE(writer.Write("after.json", "y"));
  // Set after the threads have joined, so only the next write meets the failing sync.
  failSync = true;
  EXPECT_FALSE(writer.Write("unsynced.json", "z"));
  // The 80 files from the threads plus after.json make 81.
  EXPECT_EQ(names().size(), 81u) << "neither the failed file nor a temporary is left";
}

TEST(Paths, JoinAndSplit) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  // A separator already at the end is not doubled.
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(DirName("/a/b"), "/a");
  // A bare name lies in the current folder, and the parent of a top-level name is the root, not an
  // empty string.
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
  EXPECT_EQ(BaseName("/a/b"), "b");
#ifdef _WIN32
  // Windows paths may use either separator.
  EXPECT_EQ(JoinPath("C:\\a\\", "b"), "C:\\a\\b");
  EXPECT_EQ(DirName("C:\\a\\b"), "C:\\a");
  EXPECT_EQ(BaseName("C:/a\\b"), "b");
#endif
}

}  // namespace
}  // namespace vinu::files
