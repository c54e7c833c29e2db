// Backups of a real folder: what Create writes, what Read refuses, what
// Restore makes, and that the archive inside is a standard ZIP archive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/test_temp_dir.h"
#include "home/snapshots/archive_reader.h"
#include "home/snapshots/sealed_backup.h"
#include "home/snapshots/snapshots.h"

namespace vinu::home::snapshots {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "correct horse battery";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Creates missing parent folders and replaces a file that is already there.
void spill(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}
unsigned modeOf(const std::string& path) {
  // Zeroed, so a path that cannot be examined gives mode 0 and fails the comparison instead of
  // reading garbage. lstat reports on a link itself, not on its target.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A small state folder and a place outside it for the backup.
struct stateFolder {
  vinu::testutil::TempDir tmp;
  std::string data = tmp / "data";
  std::string out = tmp / "state.vinubak";
  stateFolder() {
    spill(data + "/home.json", "{\"data_dir\":\"" + data + "\"}\n");
    // The CRLF shows that contents come back byte for byte, without newline conversion.
    spill(data + "/room.env", "ROOM_HASH=abc\r\n");
    // Folder b is made before a, while the archive is expected to list a first, so its order
    // cannot come from the order of creation.
    spill(data + "/queue/b/0002.rec", std::string(70000, 'm'));
    spill(data + "/queue/a/0001.rec", "first");
    spill(data + "/empty", "");
  }
};

TEST(Backup, RoundTripKeepsEveryFileAndEmptyOnes) {
  stateFolder s;
  ASSERT_TRUE(Create(s.data, s.out, kPassword));
  EXPECT_EQ(modeOf(s.out), 0600u);
  const std::string file = slurp(s.out);
  // The magic is the only part of the file with a fixed value; salt and nonce are drawn anew for
  // each backup.
  EXPECT_EQ(file.substr(0, 8), "VINUBAK1");

  auto read = Read(s.out, kPassword);
  ASSERT_TRUE(read) << read.error().text();
  std::vector<std::string> names;
  for (const auto& [name, contents] : read->files) names.push_back(name);
  // The map sorts its names, so this proves which entries exist but not their order in the
  // archive; the ZIP test below checks that.
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "home.json", "queue/a/0001.rec", "queue/b/0002.rec",
                                             "room.env"}));
  EXPECT_EQ(read->files.at("queue/b/0002.rec"), std::string(70000, 'm'));
  EXPECT_EQ(read->files.at("room.env"), "ROOM_HASH=abc\r\n");

  // Restored: the same files, the folders and files for the owner alone.
  const std::string restored = s.tmp / "restored";
  std::vector<std::string> protectedFolders;
  ASSERT_TRUE(Restore(*read, restored, [&](const std::string& d) -> Result<void> {
    protectedFolders.push_back(d);
    return {};
  }));
  // Protection is asked for once, for the top folder only, not for each folder below it.
  EXPECT_EQ(protectedFolders, std::vector<std::string>{restored});
  EXPECT_EQ(slurp(restored + "/queue/b/0002.rec"), std::string(70000, 'm'));
  EXPECT_TRUE(fs::is_regular_file(restored + "/empty"));
  EXPECT_EQ(fs::file_size(restored + "/empty"), 0u);
  EXPECT_EQ(modeOf(restored), 0700u);
  EXPECT_EQ(modeOf(restored + "/queue/a"), 0700u);
  EXPECT_EQ(modeOf(restored + "/queue/a/0001.rec"), 0600u);
}

TEST(Backup, StandardZipReadersAcceptTheArchive) {
  stateFolder s;
  ASSERT_TRUE(Create(s.data, s.out, kPassword));
  const std::string file = slurp(s.out);
  bounded archive;
  // Open is called directly, not through Read, to get the decrypted ZIP bytes before the archive
  // reader has interpreted them.
  ASSERT_TRUE(Open(AsBytes(file), kPassword, archive));
  const std::string zip = s.tmp / "plain.zip";
  spill(zip, std::string(reinterpret_cast<const char*>(archive.Content().data()), archive.Size()));
  // Only tests the entries' checksums and extracts nothing; the exit status is 0 when all is well.
  // The machine running the tests needs unzip, and Python below.
  EXPECT_EQ(std::system(("unzip -tqq '" + zip + "'").c_str()), 0);
  const std::string python =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "names = z.namelist()\n"
      "assert names == ['empty', 'home.json', 'queue/a/0001.rec', 'queue/b/0002.rec', 'room.env'], names\n"
      "assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())\n"
      "assert z.read('queue/b/0002.rec') == b'm' * 70000\n";
  spill(s.tmp / "check.py", python);
  EXPECT_EQ(std::system(("/usr/bin/python3 '" + (s.tmp / "check.py") + "' '" + zip + "'").c_str()), 0);
}

TEST(Backup, CreateRefusals) {
  stateFolder s;
  auto refused = [&](const std::string& data, const std::string& out, std::string_view password = kPassword) {
    auto made = Create(data, out, password);
    // When both paths are the same, out is the state folder itself, which rightly still exists.
    if (out != data) {
      EXPECT_FALSE(fs::exists(out)) << out;  // a failed backup leaves no file
    }
    return made ? std::string("created") : made.error().text();
  };
  // The first password has 11 bytes and the next 1025, each one byte outside the accepted range.
  EXPECT_EQ(refused(s.data, s.out, "eleven byte"), "backup password requires 12 to 1024 bytes");
  EXPECT_EQ(refused(s.data, s.out, std::string(1025, 'p')), "backup password requires 12 to 1024 bytes");

  // Into the folder itself: refused before anything is read (the pipe below
  // would otherwise be the error).
  ASSERT_EQ(::mkfifo((s.data + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(refused(s.data, s.data + "/queue/x.vinubak"), "backup destination must be outside state directory");
  // Both paths are normalised before they are compared: the trailing slash goes, and "/./b"
  // becomes "/b", which is inside the folder.
  EXPECT_EQ(refused(s.data + "/", s.data + "/./b"), "backup destination must be outside state directory");
  EXPECT_EQ(refused(s.data, s.data), "backup destination must be outside state directory");
  // With a destination outside the folder the walk does start, and now the pipe is what stops it.
  EXPECT_EQ(refused(s.data, s.out), "non-regular state file");
  fs::remove(s.data + "/pipe");

  fs::create_symlink("/etc/hostname", s.data + "/queue/link");
  EXPECT_EQ(refused(s.data, s.out), "symlinks are forbidden in state backup");
  fs::remove(s.data + "/queue/link");
  const std::string linked = s.tmp / "linked";
  // Here the state folder is itself reached through a link, which addFolder checks for before it
  // starts walking.
  fs::create_directory_symlink(s.data, linked);
  EXPECT_EQ(refused(linked, s.out), "symlinks are forbidden in state backup");

  // A sparse file just past what all files may hold.
  {
    std::ofstream big(s.data + "/big", std::ios::binary);
    // Seeking to the limit and writing one byte makes the file one byte too long without writing
    // the data before it. The size found by the walk is enough for the refusal.
    big.seekp(static_cast<std::streamoff>(kMaxFileBytes));
    big.put('x');
  }
  EXPECT_EQ(refused(s.data, s.out), "backup exceeds file/size limit");
  fs::remove(s.data + "/big");

  // An existing file is never overwritten.
  spill(s.out, "keep me");
  // The password, paths and folder are all valid here, so the refusal comes only when the finished
  // backup is to be written.
  auto made = Create(s.data, s.out, kPassword);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text().find("exists"), std::string::npos) << made.error().text();
  EXPECT_EQ(slurp(s.out), "keep me");
}

TEST(Backup, FileCountLimit) {
  stateFolder s;
  fs::remove_all(s.data + "/queue");
  fs::remove(s.data + "/empty");
  // Together with home.json and room.env this makes 4096 files, exactly the number allowed.
  for (int i = 0; i < 4094; ++i) spill(s.data + "/q/" + std::to_string(i), "");
  ASSERT_TRUE(Create(s.data, s.out, kPassword));
  auto read = Read(s.out, kPassword);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->files.size(), 4096u);
  spill(s.data + "/q/one-more", "");
  // The 4097th file is one too many. The output has a new name, so an existing backup cannot be
  // the cause of the failure.
  auto made = Create(s.data, s.tmp / "second", kPassword);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "backup exceeds file/size limit");
}

TEST(Backup, ReadRefusesDamageAndWrongPasswords) {
  stateFolder s;
  ASSERT_TRUE(Create(s.data, s.out, kPassword));
  const std::string good = slurp(s.out);
  auto readBytes = [&](const std::string& bytes, std::string_view password = kPassword) {
    const std::string path = s.tmp / "damaged";
    fs::remove(path);
    spill(path, bytes);
    auto r = Read(path, password);
    return r ? std::string("read") : r.error().text();
  };
  EXPECT_EQ(readBytes(good), "read");
  EXPECT_EQ(readBytes(good, "wrong password!"), "wrong password or damaged backup");
  EXPECT_EQ(readBytes(good, "short"), "invalid backup password length");
  // Byte 9 lies in the salt (8 to 23), byte 30 in the nonce (24 to 35), byte 40 in the ciphertext,
  // and the last one in the tag. One flipped bit in any of them must make decryption fail, with
  // the same message as a wrong password.
  for (std::size_t at : {std::size_t{9}, std::size_t{30}, std::size_t{40}, good.size() - 1}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_EQ(readBytes(bad), "wrong password or damaged backup") << "byte " << at;
  }
  std::string badMagic = good;
  badMagic[7] = '2';
  EXPECT_EQ(readBytes(badMagic), "invalid backup format");
  // The shortest valid file is 52 bytes, a 36-byte header and a 16-byte tag, so 51 is refused
  // before a key is derived.
  EXPECT_EQ(readBytes(good.substr(0, 51)), "invalid backup format");
  // Still long enough to pass the length check, so it is the decryption that notices the missing
  // byte.
  EXPECT_EQ(readBytes(good.substr(0, good.size() - 1)), "wrong password or damaged backup");
  // Read ignores a failure to get the size and goes on to open the file, whose error is the one
  // reported.
  auto missing = Read(s.tmp / "nothing-here", kPassword);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);
  // Longer than any backup: refused without being read.
  {
    std::ofstream huge(s.tmp / "huge", std::ios::binary);
    huge << "VINUBAK1";
    // One byte past the maximum, with a correct magic, so the length alone is the reason for the
    // refusal.
    huge.seekp(static_cast<std::streamoff>(kMaxFileSize));
    huge.put('x');
  }
  auto tooLong = Read(s.tmp / "huge", kPassword);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "invalid backup format");
}

TEST(Backup, RestoreNeedsANewFolderAndLeavesNothingWhenItFails) {
  backupEntries entries;
  entries.files = {{"home.json", "{}"}, {"room.env", "A=1"}, {"q/r", "x"}};
  vinu::testutil::TempDir tmp;
  const auto noProtection = [](const std::string&) -> Result<void> { return {}; };

  // An existing folder, even an empty one, is left as it is.
  const std::string existing = tmp / "existing";
  fs::create_directory(existing);
  auto restored = Restore(entries, existing, noProtection);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text(), "restore destination already exists");
  EXPECT_TRUE(fs::is_empty(existing));
  spill(tmp / "file", "");
  // A plain file at the destination counts as existing just as a folder does.
  EXPECT_FALSE(Restore(entries, tmp / "file", noProtection));

  // No parent: nothing is created on the way.
  EXPECT_FALSE(Restore(entries, tmp / "no/such/parent", noProtection));
  // Restore creates only the last folder of the path, so a missing parent is an error.
  EXPECT_FALSE(fs::exists(tmp / "no"));

  // A bad name, or a protection that fails: the new folder goes again.
  for (std::string bad : {"../escape", "a\\b", "/abs", "C:x", "a//b"}) {
    backupEntries hostile;
    // Every bad name sorts before home.json in the map, so the restore stops at its first entry,
    // when the destination has been created but is still empty.
    hostile.files = {{"home.json", "{}"}, {bad, "x"}};
    auto r = Restore(hostile, tmp / "dest", noProtection);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "unsafe restore path") << bad;
    EXPECT_FALSE(fs::exists(tmp / "dest")) << bad;
    // This is where "../escape" would have landed if the name had been joined to the destination
    // unchecked.
    EXPECT_FALSE(fs::exists(tmp / "escape")) << bad;
  }
  // Protection runs before the first file is written, so no secret reaches a folder that could not
  // be protected. Its error text is passed on unchanged.
  auto unprotected = Restore(entries, tmp / "dest", [](const std::string&) -> Result<void> {
    return Fail("cannot protect restored state ACL: denied");
  });
  ASSERT_FALSE(unprotected);
  EXPECT_EQ(unprotected.error().text(), "cannot protect restored state ACL: denied");
  EXPECT_FALSE(fs::exists(tmp / "dest"));
}

}  // namespace
}  // namespace vinu::home::snapshots
