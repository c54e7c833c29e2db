#include "messenger/access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/files.h"
#include "core/test_temp_dir.h"

namespace vinu::messenger {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kRoom(64, 'a');

// A key text as devices send it: base64 of 32 bytes.
std::string keyText(int i) {
  Bytes raw(32, static_cast<std::uint8_t>(i));
  raw[0] = static_cast<std::uint8_t>(i >> 8);
  return Base64Encode(raw);
}

std::optional<std::string> readFile(const std::string& path) {
  auto text = files::ReadFileLimited(path, 4 * kAccessMaxBytes);
  if (!text) return std::nullopt;
  return *text;
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::optional<files::Access> accessOf(const std::string& path) {
  auto access = files::AccessOf(path);
  if (!access) return std::nullopt;
  return *access;
}

class AccessStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp.path().empty()); }

  std::unique_ptr<accessStore> open() {
    auto store = openAccess(path, kRoom, "", 0, clock);
    EXPECT_TRUE(store) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }
  // Memory and file hold the same state.
  void expectFileMatches(accessStore& store) {
    auto lock = store.lock();
    EXPECT_EQ(readFile(path), EncodeAccessState(store.state()));
  }

  testutil::TempDir tmp;
  std::string dir = tmp / "queue/access";
  std::string path = dir + "/state.json";
  ManualClock clock = ManualClock::AtUnix(kNow);
};

// --- file format -----------------------------------------------------------

TEST_F(AccessStoreTest, AccessFormatIsExactBytesInDeclaredAndByteOrder) {
  auto store = open();
  ASSERT_TRUE(store);
  {
    auto lock = store->lock();
    ASSERT_TRUE(store->mutate([](accessState& s) -> Result<void> {
      s.owner = "A=";
      s.strict = true;
      // Inserted out of order; "\xc3\xa9" must come after every ASCII key
      // (bytes compare unsigned).
      s.devices["\xc3\xa9"] = {.pub = "\xc3\xa9", .name = "Zo\xc3\xab", .status = "revoked", .requestedAt = 7,
                               .expires = -3};
      s.devices["B="] = {.pub = "B=", .name = "Bob <&>", .status = "pending", .requestedAt = 100, .expires = 200,
                         .invitedBy = "A="};
      s.devices["A="] = {.pub = "A=", .status = "approved", .demo = true};
      s.invites["h2"] = {.issuer = "A=", .id = "id2", .hash = "h2", .expires = -5, .usedBy = "B=", .revoked = true};
      s.invites["h1"] = {.id = "id1", .hash = "h1", .expires = 300};
      s.nonces["n1"] = 5;
      s.nonces["N2"] = 6;
      return {};
    }));
  }
  const std::string want =
      R"({"version":1,"room":")" + kRoom + R"(","owner":"A=","strict":true,"cascade":false,)"
      R"("devices":{"A=":{"pub":"A=","name":"","status":"approved","requested_at":0,"demo":true},)"
      R"("B=":{"pub":"B=","name":"Bob \u003c\u0026\u003e","status":"pending","requested_at":100,"expires":200,"invited_by":"A=","demo":false},)"
      "\"\xc3\xa9\":{\"pub\":\"\xc3\xa9\",\"name\":\"Zo\xc3\xab\",\"status\":\"revoked\",\"requested_at\":7,\"expires\":-3,\"demo\":false}},"
      R"("invites":{"h1":{"id":"id1","hash":"h1","expires":300,"revoked":false},)"
      R"("h2":{"issuer":"A=","id":"id2","hash":"h2","expires":-5,"used_by":"B=","revoked":true}},)"
      R"("nonces":{"N2":6,"n1":5}})";
  EXPECT_EQ(readFile(path), want);
  EXPECT_EQ(accessOf(path), files::Access::Secret);
  EXPECT_EQ(accessOf(dir), files::Access::Secret);
  EXPECT_EQ(accessOf(tmp / "queue"), files::Access::Secret);
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));

  // The file reads back to the same state.
  auto again = openAccess(path, kRoom, "", 0, clock);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->snapshot(), store->snapshot());
}

// --- opening ---------------------------------------------------------------

TEST_F(AccessStoreTest, AccessOpenWithoutFileIsFreshAndWritesNothingUntilAChange) {
  auto store = openAccess(path, kRoom, std::string(64, 'c'), 123, clock);
  ASSERT_TRUE(store);
  accessState fresh;
  fresh.room = kRoom;
  EXPECT_EQ((*store)->snapshot(), fresh);
  EXPECT_EQ((*store)->claimHash(), std::string(64, 'c'));
  EXPECT_EQ((*store)->claimExpires(), 123);
  EXPECT_FALSE(std::filesystem::exists(dir));

  EXPECT_FALSE((*store)->authorize(keyText(1), false));  // refusal changes nothing
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE((*store)->authorize(keyText(1), true));
  expectFileMatches(**store);
}

TEST_F(AccessStoreTest, AccessOpenTable) {
  const std::string device = R"({"pub":"K","name":"n","status":"approved","requested_at":1,"demo":false})";
  const std::string valid = R"({"version":1,"room":")" + kRoom + R"(","devices":{"K":)" + device + "}}";
  auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  struct Row {
    std::string name;
    std::string content;
    bool ok;
    std::size_t devices = 0;
  };
  const std::vector<Row> rows = {
      {"exactly 1 MiB", padded(1'048'576), true, 1},
      {"one byte over 1 MiB", padded(1'048'577), false},
      {"empty object", "{}", true},
      {"lacks invites and nonces", valid, true, 1},
      {"unknown keys ignored", R"({"future":[1,2],"devices":{"K":{"pub":"K","status":"approved","x":1}}})", true, 1},
      {"null owner keeps it empty", R"({"owner":null})", true},
      {"version 2", R"({"version":2})", false},
      {"version 1.0", R"({"version":1.0})", false},
      {"other room", R"({"room":")" + std::string(64, 'b') + R"("})", false},
      {"empty room", R"({"room":""})", false},
      {"devices null", R"({"devices":null})", false},
      {"invites null", R"({"invites":null})", false},
      {"nonces null", R"({"nonces":null})", false},
      {"devices an array", R"({"devices":[]})", false},
      {"device not an object", R"({"devices":{"K":"approved"}})", false},
      {"strict a string", R"({"strict":"yes"})", false},
      {"nonce a fraction", R"({"nonces":{"k":1.5}})", false},
      {"not json", "{", false},
      {"empty file", "", false},
      {"top level array", "[]", false},
      {"two objects", "{}{}", false},
      {"data after the object", "{} x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(files::MakeDirs(dir));
    writeFile(path, row.content);
    auto store = openAccess(path, kRoom, "", 0, clock);
    if (!row.ok) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().text(), "invalid access state");
      continue;
    }
    ASSERT_TRUE(store) << store.error().text();
    auto s = (*store)->snapshot();
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(s.room, kRoom);
    EXPECT_EQ(s.owner, "");
    EXPECT_EQ(s.devices.size(), row.devices);
    EXPECT_TRUE(s.invites.empty());
    EXPECT_TRUE(s.nonces.empty());
  }
}

TEST_F(AccessStoreTest, AccessOpenPassesOtherReadErrorsUp) {
  ASSERT_TRUE(files::MakeDirs(path));  // a folder where the file should be
  auto store = openAccess(path, kRoom, "", 0, clock);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text(), "invalid access state");
  EXPECT_NE(store.error().text().find(path), std::string::npos) << store.error().text();
}

// --- all-or-nothing changes ------------------------------------------------

TEST_F(AccessStoreTest, AccessFailedChangeLeavesMemoryAndFileUnchanged) {
  struct Row {
    std::string name;
    bool fileBefore;  // a first change was stored before the failing one
    std::function<void(accessStore&, const std::string& dir)> breakIt;
    std::function<Result<void>(accessState&)> change;
    std::string error;  // a prefix of the error text
  };
  auto addDevice = [](accessState& s) -> Result<void> {
    s.nonces["n"] = 1;
    s.devices["X"] = {.pub = "X", .status = "approved"};
    s.owner = "X";
    s.strict = true;
    return {};
  };
  auto grow = [](accessState& s) -> Result<void> {
    s.nonces["n"] = 1;
    for (int i = 0; s.nonces.size() < 20'000; ++i) s.nonces[digest(std::to_string(i))] = kNow + 180;
    return {};
  };
  auto tempIsFolder = [](accessStore& st, const std::string&) { ASSERT_TRUE(files::MakeDirs(st.path() + ".new")); };
  auto folderIsFile = [](accessStore&, const std::string& d) {
    std::filesystem::remove_all(d);
    ASSERT_TRUE(files::MakeDirs(std::string(files::DirName(d))));
    writeFile(d, "not a folder");
  };
  auto syncFails = [](accessStore& st, const std::string&) {
    st.setFolderSync([](const std::string&) -> Result<void> { return Fail("sync failed"); });
  };
  auto noBreak = [](accessStore&, const std::string&) {};
  const std::vector<Row> rows = {
      {"change refuses after recording a nonce", true, noBreak,
       [](accessState& s) -> Result<void> {
         s.nonces["n"] = 1;
         s.cascade = true;
         return Fail("replay");
       },
       "replay"},
      {"state grows past 1 MiB", true, noBreak, grow, "access capacity"},
      {"state grows past 1 MiB, no file yet", false, noBreak, grow, "access capacity"},
      {"temporary file cannot be written", true, tempIsFolder, addDevice, "create "},
      {"folder is a file", false, folderIsFile, addDevice, "mkdir "},
      {"folder sync fails after the rename", true, syncFails, addDevice, "sync failed"},
      {"folder sync fails on the first save", false, syncFails, addDevice, "sync failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(tmp / "queue");
    auto store = open();
    ASSERT_TRUE(store);
    auto lock = store->lock();
    if (row.fileBefore) {
      ASSERT_TRUE(store->mutate([](accessState& s) -> Result<void> {
        s.devices["A"] = {.pub = "A", .status = "pending", .requestedAt = 5};
        s.nonces["m"] = 2;
        return {};
      }));
    }
    const accessState before = store->state();
    const auto fileBefore = readFile(path);
    ASSERT_EQ(fileBefore.has_value(), row.fileBefore);
    row.breakIt(*store, dir);

    auto result = store->mutate(row.change);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with(row.error)) << result.error().text();
    EXPECT_EQ(store->state(), before);
    EXPECT_EQ(readFile(path), fileBefore);
    // No partial temporary file stays behind (the planted folder aside).
    if (!std::filesystem::is_directory(path + ".new")) {
      EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    }
  }
}

TEST_F(AccessStoreTest, AccessSaveReplacesALeftoverTemporaryFile) {
  auto store = open();
  ASSERT_TRUE(store);
  auto lock = store->lock();
  ASSERT_TRUE(files::MakeDirs(dir));
  // Left by a crash, readable by others.
  ASSERT_TRUE(files::WriteAtomic(path + ".new", std::string(5000, 'x'), files::Access::Public));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(readFile(path), EncodeAccessState(store->state()));
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  EXPECT_EQ(accessOf(path), files::Access::Secret);
}

// --- admission and membership ----------------------------------------------

TEST_F(AccessStoreTest, AccessAuthorizeAndSetMemberTable) {
  enum class Op { Authorize, SetMember };
  const std::string owner = keyText(1000);
  const std::string key = keyText(1001);
  struct Row {
    std::string name;
    bool strict;
    std::optional<accessDevice> prior;  // the key's record before
    std::size_t others;                 // further records, every third revoked
    Op op;
    bool flag;  // allowDemo or approved
    bool asOwner;
    bool answer;
    std::optional<accessDevice> after;  // the key's record after (pub filled in)
  };
  const accessDevice pendingExpired{.name = "p", .status = "pending", .requestedAt = 10, .expires = kNow - 1,
                                    .invitedBy = "I", .demo = false};
  const accessDevice approvedOld{.name = "a", .status = "approved", .requestedAt = 3, .expires = 9, .demo = true};
  const accessDevice revoked{.name = "r", .status = "revoked", .requestedAt = 4};
  const accessDevice demo{.status = "approved", .requestedAt = kNow, .demo = true};
  const std::vector<Row> rows = {
      {"unknown device enrolled in open mode", false, {}, 0, Op::Authorize, true, false, true, demo},
      {"unknown device on the call channel", false, {}, 0, Op::Authorize, false, false, false, {}},
      {"unknown device under strict", true, {}, 0, Op::Authorize, true, false, false, {}},
      {"unknown device with 255 records", false, {}, 255, Op::Authorize, true, false, true, demo},
      {"unknown device with 256 records", false, {}, 256, Op::Authorize, true, false, false, {}},
      {"pending device in open mode", false, pendingExpired, 0, Op::Authorize, true, false, false, pendingExpired},
      {"revoked device in open mode", false, revoked, 0, Op::Authorize, true, false, false, revoked},
      {"approved device under strict", true, approvedOld, 256, Op::Authorize, false, false, true, approvedOld},
      {"owner cannot be revoked", false,
       accessDevice{.status = "approved", .requestedAt = 1}, 0, Op::SetMember, false, true, false,
       accessDevice{.status = "approved", .requestedAt = 1}},
      {"owner approved again", false, accessDevice{.status = "approved", .requestedAt = 1, .expires = 5}, 0,
       Op::SetMember, true, true, true, accessDevice{.status = "approved", .requestedAt = 1}},
      {"unknown device approved", false, {}, 0, Op::SetMember, true, false, true, accessDevice{.status = "approved"}},
      {"unknown device revoked", false, {}, 0, Op::SetMember, false, false, true, accessDevice{.status = "revoked"}},
      {"unknown device approved past 256 records", false, {}, 256, Op::SetMember, true, false, true,
       accessDevice{.status = "approved"}},
      {"expired pending request approved", false, pendingExpired, 0, Op::SetMember, true, false, true,
       accessDevice{.name = "p", .status = "approved", .requestedAt = 10, .invitedBy = "I"}},
      {"approved device revoked keeps its fields", false, approvedOld, 0, Op::SetMember, false, false, true,
       accessDevice{.name = "a", .status = "revoked", .requestedAt = 3, .expires = 9, .demo = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(tmp / "queue");
    auto store = open();
    ASSERT_TRUE(store);
    const std::string target = row.asOwner ? owner : key;
    {
      auto lock = store->lock();
      ASSERT_TRUE(store->mutate([&](accessState& s) -> Result<void> {
        s.strict = row.strict;
        s.owner = owner;
        for (std::size_t i = 0; i < row.others; ++i) {
          const std::string k = keyText(static_cast<int>(i));
          s.devices[k] = {.pub = k, .status = i % 3 == 0 ? "revoked" : "approved"};
        }
        if (row.prior) {
          s.devices[target] = *row.prior;
          s.devices[target].pub = target;
        }
        return {};
      }));
    }
    const bool answer = row.op == Op::Authorize ? store->authorize(target, row.flag) : store->setMember(target, row.flag);
    EXPECT_EQ(answer, row.answer);
    const accessState s = store->snapshot();
    if (row.after) {
      accessDevice want = *row.after;
      want.pub = target;
      ASSERT_TRUE(s.devices.contains(target));
      EXPECT_EQ(s.devices.at(target), want);
    } else {
      EXPECT_FALSE(s.devices.contains(target));
    }
    EXPECT_EQ(s.owner, owner);
    expectFileMatches(*store);
  }
}

TEST_F(AccessStoreTest, AccessAuthorizeAndSetMemberAnswerFalseWhenTheWriteFails) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->authorize(keyText(1), true));
  const accessState before = store->snapshot();
  const auto fileBefore = readFile(path);
  ASSERT_TRUE(files::MakeDirs(path + ".new"));  // the temporary file cannot be created

  EXPECT_FALSE(store->authorize(keyText(2), true));
  EXPECT_FALSE(store->setMember(keyText(1), false));
  EXPECT_FALSE(store->setMember(keyText(3), true));
  EXPECT_EQ(store->snapshot(), before);
  EXPECT_EQ(readFile(path), fileBefore);
}

TEST_F(AccessStoreTest, AccessConcurrentEnrolmentsAllLand) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(store->authorize(keyText(t * 100 + i), true));
        store->countRequest(kNow);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->snapshot().devices.size(), 80u);
  EXPECT_EQ(store->countRequest(kNow), 81);
  EXPECT_EQ(store->countRequest(kNow + 1), 1);  // a new second starts a new count
  auto lock = store->lock();
  EXPECT_EQ(readFile(path), EncodeAccessState(store->state()));
}

TEST(AccessLiveCounts, CountOnlyWhatTheNextCleanUpKeeps) {
  accessState s;
  s.nonces = {{"a", kNow - 1}, {"b", kNow}, {"c", kNow + 180}};
  s.invites = {{"x", {.expires = kNow}}, {"y", {.expires = kNow + 1}}, {"z", {.expires = kNow - 5}}};
  EXPECT_EQ(liveNonces(s, kNow), 2u);
  EXPECT_EQ(liveInvites(s, kNow), 1u);
  EXPECT_EQ(accessNonceKey("P", "n1"), digest("P|n1"));
}

// --- text functions --------------------------------------------------------

TEST(AccessText, CleanNameTable) {
  const std::string letters100(100, 'x');
  std::string cyrillic80;
  for (int i = 0; i < 80; ++i) cyrillic80 += "\xd0\x96";  // Ж, two bytes each
  std::string emoji81;
  for (int i = 0; i < 81; ++i) emoji81 += "\xf0\x9f\x98\x80";
  std::string combining;  // 40 times "e" + U+0301: 80 code points
  for (int i = 0; i < 41; ++i) combining += "e\xcc\x81";
  const std::string fffd = "\xef\xbf\xbd";
  struct Row {
    std::string name, in, want;
  };
  const std::vector<Row> rows = {
      {"plain", "Alice", "Alice"},
      {"ASCII blanks", " \t\n\v\f\rAlice Smith\r\n ", "Alice Smith"},
      {"Unicode blanks", "\xc2\xa0\xe3\x80\x80\xe2\x80\x8a" "Bob\xe2\x80\xa8\xc2\x85\xe1\x9a\x80", "Bob"},
      {"zero width space is not white space", "\xe2\x80\x8b" "Bob", "\xe2\x80\x8b" "Bob"},
      {"only blanks", " \xe2\x80\x83 ", ""},
      {"100 letters in blanks keep 80", "   " + letters100 + "   ", std::string(80, 'x')},
      {"80 two-byte characters stay whole", cyrillic80, cyrillic80},
      {"81 four-byte characters cut to 80", emoji81, emoji81.substr(0, 320)},
      {"combining marks count as characters", combining, combining.substr(0, 120)},
      {"trim happens before the cut", std::string(10, ' ') + std::string(85, 'y'), std::string(80, 'y')},
      {"lone continuation byte", "a\x80" "b", "a" + fffd + "b"},
      {"sequence cut short, one mark per byte", "a\xe2\x82", "a" + fffd + fffd},
      {"overlong slash", "\xc0\xaf", fffd + fffd},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"invalid bytes count one each", std::string(79, 'z') + "\xff\xfe", std::string(79, 'z') + fffd},
      {"blank after an invalid byte is trimmed", "\xff ", fffd},
      {"largest code point is valid", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cleanName(row.in), row.want);
  }
}

TEST(AccessText, DigestIsLowerHexSha256) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AccessText, SignedTextIsExact) {
  struct Row {
    std::int64_t timestamp;
    std::string data;
    std::string want;
  };
  const std::string head = "VINU access v1\n" + kRoom + "\nclaim\nPUB=\n";
  const std::vector<Row> rows = {
      {1700000000, "abc", head + "1700000000\nnonce-1234567890\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {-42, "", head + "-42\nnonce-1234567890\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {0, "abc", head + "0\nnonce-1234567890\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.timestamp);
    EXPECT_EQ(accessText(kRoom, "claim", "PUB=", row.timestamp, "nonce-1234567890", row.data), row.want);
  }
}

}  // namespace
}  // namespace vinu::messenger
