#include "messenger/media_ledger.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "core/test_temp_dir.h"

namespace vinu::messenger {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kA = "owner-a", kB = "owner-b";

std::string uuid(int n) {
  char b[37];
  std::snprintf(b, sizeof b, "00000000-0000-4000-8000-%012d", n);
  return b;
}

std::string readFile(const std::string& path) {
  auto text = files::ReadFileLimited(path, 1 << 24);
  return text ? *text : "(absent)";
}

class MediaLedgerTest : public ::testing::Test {
 public:
  std::unique_ptr<mediaLedger> open(std::int64_t quota = kMediaDefaultQuota) {
    auto l = openMediaLedger(path, quota);
    EXPECT_TRUE(l) << (l ? "" : l.error().text());
    return l ? std::move(*l) : nullptr;
  }
  testutil::TempDir tmp;
  std::string path = files::JoinPath(tmp / "media", "registry.json");
};

TEST(MediaLedger, UuidTexts) {
  EXPECT_TRUE(IsUUIDText("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(IsUUIDText("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(IsUUIDText("0f8fad5b-d9cb-f69f-0165-70867728950e")) << "no version or variant imposed";
  for (const char* bad : {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                          "0f8fad5bd-9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
                          "{f8fad5b-d9cb-469f-a165-70867728950}", ""})
    EXPECT_FALSE(IsUUIDText(bad)) << bad;
}

TEST_F(MediaLedgerTest, ReservationRules) {
  auto l = open();
  const std::string g = uuid(1), later = uuid(2);
  auto first = l->reserve(g, g, kA, 1000, 86400, kNow, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Expires, kNow + 86400);
  const std::string written = readFile(path);
  // Asking again: the same lease, nothing written.
  for (std::int64_t size : {1000, 0, -1}) {
    auto again = l->reserve(g, g, kA, size, 604800, kNow + 5, false);
    ASSERT_TRUE(again) << size;
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(readFile(path), written);

  struct row {
    const char* name;
    std::string id, group, owner;
    std::int64_t size, retention;
    bool staged;
    const char* reason;
  };
  const std::vector<row> refused = {
      {"other size", g, g, kA, 999, 86400, false, "mismatch"},
      {"other group", g, uuid(9), kA, 1000, 86400, false, "mismatch"},
      {"another owner", g, g, kB, 1000, 86400, false, "owner"},
      {"size 0", uuid(3), uuid(3), kA, 0, 0, false, "size"},
      {"size one over", uuid(3), uuid(3), kA, kMediaMaxSize + 1, 0, false, "size"},
      {"group of another owner", later, g, kB, 10, 86400, false, "group"},
      {"group without first file", later, uuid(8), kA, 10, 86400, false, "group"},
      {"staged flag differs", later, g, kA, 10, 86400, true, "group mismatch"},
  };
  for (const auto& r : refused) {
    auto got = l->reserve(r.id, r.group, r.owner, r.size, r.retention, kNow, r.staged);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().text(), r.reason) << r.name;
  }
  EXPECT_EQ(readFile(path), written) << "refusals write nothing";

  // A later file of a plain group inherits its expiry, whatever it asks.
  auto second = l->reserve(later, g, kA, kMediaMaxSize, 0, kNow + 100, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Expires, kNow + 86400);
  EXPECT_EQ(second->Retention, 0);

  // A staged group: 24 h for its first file, and later files must match.
  const std::string s = uuid(20);
  auto staged = l->reserve(s, s, kA, 10, 604800, kNow, true);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->Expires, kNow + kMediaStagedSec);
  EXPECT_EQ(l->reserve(uuid(21), s, kA, 10, 86400, kNow, true).error().text(), "group mismatch");
  EXPECT_TRUE(l->reserve(uuid(21), s, kA, 10, 604800, kNow, true));

  // The same UUID in another case is another lease.
  const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e", upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_TRUE(l->reserve(lower, lower, kA, 5, 0, kNow, false));
  EXPECT_TRUE(l->reserve(upper, upper, kB, 5, 0, kNow, false));

  // Expired: the lease and later files of its group.
  EXPECT_EQ(l->reserve(g, g, kA, 1000, 86400, kNow + 86400, false).error().text(), "expired");
  EXPECT_EQ(l->reserve(uuid(4), g, kA, 10, 86400, kNow + 86400, false).error().text(), "expired");
  EXPECT_EQ(l->reserve(g, g, kB, 1000, 86400, kNow + 86400, false).error().text(), "expired")
      << "expiry is checked before the owner";

  // The file holds what memory holds, and a reopened ledger reads it back.
  auto reopened = open();
  auto lock = l->lock();
  EXPECT_EQ(reopened->files(), l->files());
  EXPECT_EQ(files::AccessOf(path).value(), files::Access::Secret);
  EXPECT_EQ(files::AccessOf(tmp / "media").value(), files::Access::Secret);
}

TEST_F(MediaLedgerTest, QuotaAndCapacityEdges) {
  auto l = open(3000);
  EXPECT_TRUE(l->reserve(uuid(1), uuid(1), kA, 1000, 0, kNow, false));
  EXPECT_EQ(l->reserve(uuid(2), uuid(2), kA, 2001, 0, kNow, false).error().text(), "quota");
  EXPECT_TRUE(l->reserve(uuid(2), uuid(2), kA, 2000, 0, kNow, false)) << "exactly the rest";
  EXPECT_EQ(l->reserve(uuid(3), uuid(3), kA, 1, 0, kNow, false).error().text(), "quota");

  // Memory only: the same limits, no file.
  auto mem = openMediaLedger("", static_cast<std::int64_t>(kMediaMaxLeases) + 10).value();
  for (std::size_t i = 0; i < kMediaMaxLeases; ++i)
    ASSERT_TRUE(mem->reserve(uuid(static_cast<int>(i)), uuid(static_cast<int>(i)), kA, 1, 0, kNow, false)) << i;
  EXPECT_EQ(mem->reserve(uuid(99999), uuid(99999), kA, 1, 0, kNow, false).error().text(), "capacity");
  EXPECT_TRUE(mem->inMemory());
}

TEST_F(MediaLedgerTest, LedgerTooLargeToWriteChangesNothing) {
  // Long owner texts make the ledger pass 2 MiB after about a hundred leases.
  auto l = open(std::int64_t{1} << 40);
  const std::string owner(20000, 'o');
  int n = 0;
  Result<mediaLease> last = mediaLease{};
  while (last && n < 4096) {
    ++n;
    last = l->reserve(uuid(n), uuid(n), owner, 1, 0, kNow, false);
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "media capacity");
  auto lock = l->lock();
  EXPECT_EQ(l->files().size(), static_cast<std::size_t>(n - 1));
  EXPECT_EQ(readFile(path), EncodeMediaLedger(l->files()));
}

TEST_F(MediaLedgerTest, FileFormatAndRefusedFiles) {
  mediaLeases files;
  files[uuid(1)] = {.Owner = "k", .Group = uuid(1), .Expires = 5, .Size = 7};
  files[uuid(2)] = {.Owner = "", .Group = uuid(1), .Expires = 0, .Size = 0, .Retention = 604800, .Staged = true};
  EXPECT_EQ(EncodeMediaLedger(files),
            "{\"" + uuid(1) + R"(":{"owner":"k","group":")" + uuid(1) + R"(","expires":5,"size":7},")" + uuid(2) +
                R"(":{"owner":"","group":")" + uuid(1) +
                R"(","expires":0,"size":0,"retention":604800,"staged":true}})");
  EXPECT_EQ(DecodeMediaLedger(EncodeMediaLedger(files)).value(), files);

  const std::string good = EncodeMediaLedger(files);
  struct row {
    const char* name;
    std::string text;
    const char* error;
  } rows[] = {
      {"truncated", good.substr(0, good.size() - 3), "invalid media ledger"},
      {"unknown key in a lease", R"({")" + uuid(1) + R"(":{"owner":"","group":")" + uuid(1) + R"(","expires":0,"size":1,"colour":1}})",
       "invalid media ledger"},
      {"not an object", "[]", "invalid media ledger"},
      {"lease not an object", R"({")" + uuid(1) + R"(":5})", "invalid media ledger"},
      {"key not a UUID", R"({"x":{"owner":"","group":")" + uuid(1) + R"(","expires":0,"size":1}})", "invalid media lease"},
      {"group not a UUID", R"({")" + uuid(1) + R"(":{"owner":"","group":"g","expires":0,"size":1}})", "invalid media lease"},
      {"negative expiry", R"({")" + uuid(1) + R"(":{"owner":"","group":")" + uuid(1) + R"(","expires":-1,"size":1}})",
       "invalid media lease"},
      {"size over", R"({")" + uuid(1) + R"(":{"owner":"","group":")" + uuid(1) + R"(","expires":0,"size":20971549}})",
       "invalid media lease"},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(files::MakeDirs(tmp / "media", files::Access::Secret));
    ASSERT_TRUE(files::WriteAtomic(path, r.text, files::Access::Secret));
    auto l = openMediaLedger(path, kMediaDefaultQuota);
    ASSERT_FALSE(l) << r.name;
    EXPECT_EQ(l.error().text(), r.error) << r.name;
    EXPECT_EQ(readFile(path), r.text) << r.name << ": the file is left as it is";
  }
  ASSERT_TRUE(files::WriteAtomic(path, std::string(kMediaLedgerBytes + 1, ' '), files::Access::Secret));
  EXPECT_EQ(openMediaLedger(path, kMediaDefaultQuota).error().text(), "invalid media ledger");
}

TEST_F(MediaLedgerTest, FailedWriteKeepsThePreviousState) {
  auto l = open(30);
  ASSERT_TRUE(l->reserve(uuid(1), uuid(1), kA, 10, 0, kNow, false));
  ASSERT_TRUE(l->reserve(uuid(3), uuid(3), kA, 5, 0, kNow, false));
  // A folder where the file should be: the rename fails, for root as well.
  const std::string saved = path + ".saved";
  ASSERT_EQ(::rename(path.c_str(), saved.c_str()), 0);
  ASSERT_TRUE(files::MakeDirs(files::JoinPath(path, "blocker")));
  auto refused = l->reserve(uuid(2), uuid(2), kA, 10, 0, kNow, false);
  EXPECT_FALSE(refused);
  mediaLeases before;
  {
    auto lock = l->lock();
    before = l->files();
    EXPECT_EQ(before.size(), 2u);
    // A changed lease and a removed one are put back as well.
    mediaLease changed = before.at(uuid(1));
    changed.Size = 1;
    EXPECT_FALSE(l->commit(uuid(1), &changed));
    EXPECT_FALSE(l->commit(uuid(3), nullptr));
    EXPECT_EQ(l->files(), before);
  }
  std::filesystem::remove_all(path);
  ASSERT_EQ(::rename(saved.c_str(), path.c_str()), 0);
  EXPECT_TRUE(l->reserve(uuid(2), uuid(2), kA, 10, 0, kNow, false)) << "the next write goes through";
  // The quota counts what is there, not what was refused: 10 + 5 + 10 of 30.
  EXPECT_EQ(l->reserve(uuid(4), uuid(4), kA, 6, 0, kNow, false).error().text(), "quota");
  EXPECT_TRUE(l->reserve(uuid(4), uuid(4), kA, 5, 0, kNow, false));
  auto reopened = open();
  auto lock = l->lock();
  EXPECT_EQ(reopened->files(), l->files());
  EXPECT_EQ(readFile(path), EncodeMediaLedger(l->files()));
}

}  // namespace
}  // namespace vinu::messenger
