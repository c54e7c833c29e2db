// The archive on its own: what the writer produces, and every entry the
// reader refuses, with archives made by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/test_temp_dir.h"
#include "home/snapshots/archive_reader.h"
#include "home/snapshots/archive_writer.h"
#include "home/snapshots/zip_builder_test_util.h"

namespace vinu::home::snapshots {
namespace {

namespace fs = std::filesystem;
using testutil::buildZip;
using testutil::rawEntry;

// The view borrows the string's bytes, so a temporary archive passed through here lives just until
// the end of the full expression. That is enough for ReadArchive, whose result holds its own
// copies.
ByteView view(const std::string& s) { return AsBytes(s); }

// Starts with the two files that ReadArchive demands, so that a refusal comes from the entries in
// more and not from missing installation state. The extra entries follow them in archive order,
// which makes a second "home.json" the later of the two.
std::vector<rawEntry> state(std::vector<rawEntry> more = {}) {
  std::vector<rawEntry> entries = {{.name = "home.json", .data = "{}"}, {.name = "room.env", .data = "A=1\n"}};
  for (auto& e : more) entries.push_back(std::move(e));
  return entries;
}

TEST(BackupArchive, RefusesEveryEntryThatIsNotAPlainFileInside) {
  struct Case {
    std::string what;
    rawEntry entry;
  };
  // "a/" stands here twice on purpose: with a directory mode, and without one, where the empty
  // element after the slash must be enough to refuse it. The NUL name needs its explicit length of
  // 3, since a plain literal would end at "a" and be a valid name.
  const std::vector<Case> cases = {
      {"a/../b", {.name = "a/../b"}},
      {"./a", {.name = "./a"}},
      {"a//b", {.name = "a//b"}},
      {"a/", {.name = "a/", .mode = 040700}},
      {"trailing /", {.name = "a/"}},
      {"/abs", {.name = "/etc/passwd"}},
      {"..", {.name = ".."}},
      {"../a", {.name = "../a"}},
      {".", {.name = "."}},
      {"C:x", {.name = "C:x"}},
      {"a\\b", {.name = "a\\b"}},
      {"..\\a", {.name = "..\\a"}},
      {"empty", {.name = ""}},
      {"NUL inside", {.name = std::string("a\0b", 3)}},
      {"newline", {.name = "a\nb"}},
      {"escape", {.name = "a\x1b[2Jb"}},
      {"DEL", {.name = "a\x7f"}},
      {"duplicate", {.name = "home.json", .data = "{}"}},
      {"symbolic link", {.name = "link", .data = "/etc/passwd", .mode = 0120777}},
      {"character device", {.name = "tty", .mode = 0020600}},
      {"block device", {.name = "disk", .mode = 0060600}},
      {"pipe", {.name = "fifo", .mode = 0010600}},
      {"socket", {.name = "sock", .mode = 0140600}},
      {"Unix directory", {.name = "d", .mode = 040700}},
      {"MS-DOS directory", {.name = "d", .system = 0, .mode = 0, .dosAttributes = 0x10}},
  };
  for (const auto& c : cases) {
    // A new archive for every case, because ReadArchive stops at its first refusal and would hide
    // the cases after it.
    auto read = ReadArchive(view(buildZip(state({c.entry}))));
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().text(), "unsafe backup entry") << c.what;
  }
  // The same checks on their own, and names they must let through.
  for (std::string_view good : {"a", "queue/0001.rec", "certs/ip.pem", "a.b/c..d/...", "имя/файл"})
    EXPECT_TRUE(SafeEntryName(good)) << good;
}

// Attributes that say nothing about a file type must not cause a refusal: mode 0600 has no type
// bits, and a non-Unix system is judged by its directory bit alone. One entry is deflated and one
// is empty, so both a read in several steps and one without data are covered.
TEST(BackupArchive, ReadsPlainFilesOfEveryKindOfAttributes) {
  auto read = ReadArchive(view(buildZip(state({
      {.name = "queue/a", .data = std::string(5000, 'q'), .deflate = true},
      {.name = "empty", .data = ""},
      {.name = "dos", .data = "x", .system = 0, .mode = 0},
      {.name = "no type", .data = "y", .mode = 0600},
  }))));
  ASSERT_TRUE(read) << read.error().text();
  // Two entries from state() and the four added above.
  EXPECT_EQ(read->files.size(), 6u);
  EXPECT_EQ(read->files.at("queue/a"), std::string(5000, 'q'));
  EXPECT_EQ(read->files.at("empty"), "");
  EXPECT_EQ(read->files.at("room.env"), "A=1\n");
}

TEST(BackupArchive, LimitsAndDamage) {
  // An entry that inflates past what all files together may hold.
  auto bomb = buildZip(state({{.name = "bomb", .zeros = kMaxFileBytes + 1}}));
  // The archive itself stays under 1 MiB, so the refusal below can come only from counting the
  // inflated bytes, not from the size of the input.
  EXPECT_LT(bomb.size(), 1u << 20);
  auto read = ReadArchive(view(bomb));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "backup expands beyond limit");

  // 4096 entries are a backup; 4097 are not.
  std::vector<rawEntry> many;
  // 4094 entries and the two from state() make exactly 4096, the largest count accepted.
  for (int i = 0; i < 4094; ++i) many.push_back({.name = "f" + std::to_string(i), .data = "x"});
  EXPECT_TRUE(ReadArchive(view(buildZip(state(many)))));
  // The entry needs no data: the count is compared with the limit before any entry is read.
  many.push_back({.name = "one-more"});
  read = ReadArchive(view(buildZip(state(many))));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "too many backup entries");

  // The reader's own refusals come through as they are.
  read = ReadArchive(view(buildZip(state({{.name = "a", .data = "abc", .badCrc = true}}))));
  // The damage shows while the entry is being read, after the archive has opened without
  // complaint.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "zip: CRC error");
  read = ReadArchive(view(std::string("this is not an archive")));
  ASSERT_FALSE(read);
  // This fails on opening. Just the prefix is compared, which leaves the wording after it to
  // libzip.
  EXPECT_TRUE(read.error().text().starts_with("zip: ")) << read.error().text();

  // Without the configuration or the secrets it is no installation's state.
  read = ReadArchive(view(buildZip({{.name = "home.json", .data = "{}"}})));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "backup has no installation state");
}

// Puts files into a temporary folder and archives them into a buffer that outlives the writer, so
// a test can look at the buffer after success and after failure alike.
struct writtenArchive {
  vinu::testutil::TempDir tmp;
  bounded out;
  explicit writtenArchive(std::size_t limit = kArchiveLimit) : out(limit) {}
  void file(const std::string& name, const std::string& data) {
    fs::create_directories(fs::path(tmp / name).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before write() reads it.
    std::ofstream(tmp / name, std::ios::binary) << data;
  }
  // Adds the files in the order of names. If an Add fails, the early return destroys the writer
  // with its archive unclosed, and that discards it.
  Result<void> write(const std::vector<std::string>& names) {
    auto w = archiveWriter::Open(out);
    if (!w) return Fail(w.error());
    for (const auto& n : names) {
      if (auto added = w->Add(n, tmp / n, kMaxFileBytes); !added) return added;
    }
    return w->Close();
  }
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(out.Content().data()), out.Size()); }
};

TEST(BackupArchive, WriterMakesDeflateEntriesWithoutTimesInItsOrder) {
  writtenArchive a;
  a.file("home.json", "{\"data_dir\":\"/x\"}");
  a.file("room.env", std::string(10000, 'r'));
  a.file("a/empty", "");
  // The order differs from the one in which the files were made, so the check of the names below
  // shows that the caller's order is what counts.
  ASSERT_TRUE(a.write({"a/empty", "home.json", "room.env"}));
  const std::string zip = a.bytes();
  // Central directory entries: method 8, DOS time 0 and the earliest date,
  // no extra field (no extended timestamp), in the order added.
  std::vector<std::string> names;
  // Walks the raw bytes from one central directory signature to the next. The offsets below count
  // from the signature: 10 method, 12 time, 14 date, 28 name length, 30 extra field length, 46 the
  // name.
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    // Low byte first. The casts keep bytes of 0x80 and above from being sign-extended.
    auto u16 = [&](std::size_t o) { return static_cast<unsigned>(static_cast<unsigned char>(zip[at + o]) |
                                                                 (static_cast<unsigned char>(zip[at + o + 1]) << 8)); };
    EXPECT_EQ(u16(10), 8u);
    EXPECT_EQ(u16(12), 0u);
    // Month 1 shifted left by 5 is 32, and day 1 makes it 33, or 0x21; the year bits are 0 for
    // 1980.
    EXPECT_EQ(u16(14), 0x21u);
    EXPECT_EQ(u16(30), 0u);
    names.push_back(zip.substr(at + 46, u16(28)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a/empty", "home.json", "room.env"}));
  auto read = ReadArchive(a.out.Content());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->files.at("room.env"), std::string(10000, 'r'));
  EXPECT_EQ(read->files.at("a/empty"), "");
}

TEST(BackupArchive, WriterStopsAtTheBufferLimit) {
  writtenArchive a(4096);
  // Random bytes hardly compress, so 65536 of them cannot fit into 4096. The fixed seed gives the
  // same bytes on every run.
  std::mt19937 random(7);
  std::string noise(65536, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  a.file("home.json", noise);
  a.file("room.env", "A=1\n");
  // Add reads no file, so the failure arises in Close. The text expected below is the buffer's
  // own, which names 256 MiB even with this small limit.
  auto written = a.write({"home.json", "room.env"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "backup exceeds 256 MiB archive limit");
  EXPECT_EQ(a.out.Size(), 0u);  // nothing of the failed archive is kept
}

}  // namespace
}  // namespace vinu::home::snapshots
