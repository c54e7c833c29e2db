// The media routes and the sweep over an object store stood in for in memory
// (the real store is exercised by the system tests): links, leases, groups,
// expiry, the grace period and the import of objects already in the bucket.
#include "messenger/media.h"

#include <map>

#include "core/files.h"
#include "core/json.h"
#include "core/test_temp_dir.h"
#include "messenger/server_fixture_test_util.h"

namespace vinu::messenger {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Objects by name with their sizes; links name what they were signed for.
struct memoryObjects : mediaObjects {
  std::map<std::string, std::int64_t>* objects;
  std::vector<std::string>* removed;
  bool* down;
  std::int64_t listedAt = 0;

  Result<std::string> presignGet(const std::string& key, std::chrono::seconds lifetime, TimePoint) override {
    if (*down) return Fail("store down");
    return "get:" + key + ":" + std::to_string(lifetime.count());
  }
  Result<std::string> presignPut(const std::string& key, std::chrono::seconds lifetime, TimePoint,
                                 std::optional<std::int64_t> size) override {
    if (*down) return Fail("store down");
    return "put:" + key + ":" + std::to_string(lifetime.count()) + (size ? ":" + std::to_string(*size) : "");
  }
  Result<std::int64_t> stat(const std::string& key, http::Duration) override {
    if (*down) return Fail("store down");
    auto it = objects->find(key);
    if (it == objects->end()) return Fail("not found");
    return it->second;
  }
  Result<void> remove(const std::string& key, http::Duration) override {
    if (*down) return Fail("store down");
    objects->erase(key);
    removed->push_back(key);
    return {};
  }
  Result<std::vector<storedObject>> list(http::Duration) override {
    if (*down) return Fail("store down");
    std::vector<storedObject> out;
    for (const auto& [k, s] : *objects) out.push_back({k, s, listedAt});
    return out;
  }
};

std::string uuid(int n) {
  char b[37];
  std::snprintf(b, sizeof b, "00000000-0000-4000-8000-%012d", n);
  return b;
}

class MediaTest : public ServerFixture {
 public:
  void SetUp() override {
    ServerFixture::SetUp();
    open("");
    auto [w1, f1] = join(alice);
    auto [w2, f2] = join(bob);
    aliceToken = field(f1[0], "session_token");
    bobToken = field(f2[0], "session_token");
  }

  void open(const std::string& ledgerPath, std::int64_t quota = kMediaDefaultQuota) {
    auto objects = std::make_unique<memoryObjects>();
    objects->objects = &bucket;
    objects->removed = &removed;
    objects->down = &down;
    objects->listedAt = kNow - 100;
    store = std::make_unique<mediaStore>(std::move(objects), openMediaLedger(ledgerPath, quota).value(), 900s, clock);
  }

  http::Response link(const std::string& token, const std::string& query, bool allowPermanent = true) {
    http::Request req;
    req.method = "GET";
    req.rawQuery = query;
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    return store->uploadURL(*h, req, allowPermanent);
  }
  http::Response finish(const std::string& token, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.body = body;
    req.headers.Set("Authorization", token);
    return store->finish(*h, req);
  }
  static boost::json::object json(const http::Response& r) { return json::ParseObject(r.body).value(); }
  static std::int64_t number(const http::Response& r, const char* key) { return json(r).at(key).as_int64(); }
  static std::string text(const http::Response& r, const char* key) {
    return std::string(json(r).at(key).as_string());
  }

  Device alice, bob;
  std::string aliceToken, bobToken;
  std::map<std::string, std::int64_t> bucket;
  std::vector<std::string> removed;
  bool down = false;
  std::unique_ptr<mediaStore> store;
};

// A link that writes nothing is answered where waiting is not allowed, and
// exactly as uploadURL answers it; a new lease, or a ledger that another
// request holds, is left to uploadURL.
TEST_F(MediaTest, LinksThatWriteNothingAreAnsweredWithoutWaiting) {
  auto quick = [&](const std::string& token, const std::string& query) {
    http::Request req;
    req.method = "GET";
    req.rawQuery = query;
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    return store->uploadURLWithoutWaiting(*h, req, true);
  };
  EXPECT_FALSE(quick(aliceToken, "file_id=" + uuid(1) + "&bytes=1000")) << "a new lease writes the ledger";
  EXPECT_TRUE(store->ledger().files().empty());
  ASSERT_EQ(link(aliceToken, "file_id=" + uuid(1) + "&bytes=1000").status, 200);

  struct row {
    std::string token, query;
    int status;
  };
  const row rows[] = {
      {aliceToken, "file_id=" + uuid(1) + "&bytes=1000", 200},  // the owner asking again
      {aliceToken, "file_id=" + uuid(1), 409},                   // another size
      {aliceToken, "file_id=" + uuid(1) + "&group_id=" + uuid(2) + "&bytes=1000", 409},  // another group
      {bobToken, "file_id=" + uuid(1), 200},                     // another device's file: a download
      {bobToken, "file_id=" + uuid(1) + "&intent=download", 200},
      {bobToken, "file_id=" + uuid(3) + "&intent=download", 404},
      {"", "file_id=" + uuid(1), 401},
      {aliceToken, "file_id=" + uuid(1) + "&retention_sec=3600", 400},
  };
  for (const auto& r : rows) {
    auto answer = quick(r.token, r.query);
    ASSERT_TRUE(answer) << r.query;
    EXPECT_EQ(answer->status, r.status) << r.query;
    EXPECT_EQ(answer->body, link(r.token, r.query).body) << r.query;
  }
  EXPECT_EQ(store->ledger().files().size(), 1u);

  // Expired: the same refusals as the waiting path gives.
  clock.Advance(std::chrono::seconds(86400));
  EXPECT_EQ(quick(aliceToken, "file_id=" + uuid(1) + "&bytes=1000")->status, 409);
  EXPECT_EQ(quick(bobToken, "file_id=" + uuid(1) + "&intent=download")->status, 410);

  // While another request holds the ledger, only what needs no look-up is
  // answered.
  auto held = store->ledger().lock();
  EXPECT_FALSE(quick(bobToken, "file_id=" + uuid(1) + "&intent=download"));
  EXPECT_EQ(quick("", "file_id=" + uuid(1))->status, 401);
  EXPECT_EQ(quick(aliceToken, "file_id=nope")->status, 400);
}

TEST_F(MediaTest, UploadLinkAndItsAnswer) {
  auto r = link(aliceToken, "file_id=%20" + uuid(1) + "%20&bytes=1000");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, R"({"file_id":")" + uuid(1) + R"(","upload_url":"put:)" + uuid(1) + R"(:900:1000","download_url":"get:)" +
                        uuid(1) + R"(:900","expires_at":1800000900,"available_until":1800086400})");
  // Asked again the same, or with no size: the same lease; without "bytes"
  // the maximum size is meant, which differs.
  EXPECT_EQ(link(aliceToken, "file_id=" + uuid(1) + "&bytes=1000").status, 200);
  EXPECT_EQ(link(aliceToken, "file_id=" + uuid(1)).status, 409);
  // Bob asking to upload Alice's file gets a download link only.
  auto other = link(bobToken, "file_id=" + uuid(1));
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(text(other, "upload_url"), "");
  EXPECT_EQ(text(other, "download_url"), "get:" + uuid(1) + ":900");

  // A permanent file: links of the full lifetime, never expiring.
  auto forever = link(aliceToken, "file_id=" + uuid(2) + "&retention_sec=0");
  ASSERT_EQ(forever.status, 200);
  EXPECT_EQ(number(forever, "available_until"), 0);
  EXPECT_EQ(text(forever, "upload_url"), "put:" + uuid(2) + ":900") << "not bound to a size";

  // 100 s before expiry the links last 100 s.
  clock.Advance(std::chrono::seconds(86400 - 100));
  auto late = link(bobToken, "file_id=" + uuid(1) + "&intent=download");
  ASSERT_EQ(late.status, 200);
  EXPECT_EQ(number(late, "expires_at"), kNow + 86400);
  EXPECT_EQ(text(late, "download_url"), "get:" + uuid(1) + ":100");
  clock.Advance(100s);
  EXPECT_EQ(link(bobToken, "file_id=" + uuid(1) + "&intent=download").status, 410);
  EXPECT_EQ(link(aliceToken, "file_id=" + uuid(1) + "&bytes=1000").status, 409) << "the ledger says expired";
}

TEST_F(MediaTest, RefusedLinkRequests) {
  const std::string f = "file_id=" + uuid(1);
  struct row {
    const char* name;
    std::string token, query;
    int status;
    bool allowPermanent = true;
  };
  const std::vector<row> rows = {
      {"no session", "", f, 401},
      {"call or unknown token", "x", f, 401},
      {"no file id", aliceToken, "bytes=5", 400},
      {"file id not a UUID", aliceToken, "file_id=abc", 400},
      {"intent other", aliceToken, f + "&intent=upload", 400},
      {"group not a UUID", aliceToken, f + "&group_id=%20" + uuid(1), 400},
      {"retention 3600", aliceToken, f + "&retention_sec=3600", 400},
      {"retention not a number", aliceToken, f + "&retention_sec=1d", 400},
      {"permanent forbidden", aliceToken, f + "&retention_sec=0", 400, false},
      {"size 0", aliceToken, f + "&bytes=0", 400},
      {"size one over", aliceToken, f + "&bytes=20971549", 400},
      {"download of nothing", aliceToken, f + "&intent=download", 404},
      {"later file of no group", aliceToken, f + "&group_id=" + uuid(7), 409},
  };
  for (const auto& r : rows) EXPECT_EQ(link(r.token, r.query, r.allowPermanent).status, r.status) << r.name;
  auto lock = store->ledger().lock();
  EXPECT_TRUE(store->ledger().files().empty()) << "nothing reserved by a refused request";
}

TEST_F(MediaTest, QuotaFullRefusesOthersAndHalfCommitsNothing) {
  open("", 3000);
  EXPECT_EQ(link(aliceToken, "file_id=" + uuid(1) + "&bytes=2000").status, 200);
  EXPECT_EQ(link(aliceToken, "file_id=" + uuid(2) + "&bytes=1000").status, 200);
  EXPECT_EQ(link(bobToken, "file_id=" + uuid(3) + "&bytes=1").status, 409);
  auto lock = store->ledger().lock();
  EXPECT_EQ(store->ledger().files().size(), 2u);
}

TEST_F(MediaTest, StagedGroupLife) {
  const std::string g = uuid(10), f2 = uuid(11), f3 = uuid(12);
  for (const auto& id : {g, f2, f3}) {
    auto r = link(aliceToken, "file_id=" + id + "&group_id=" + g + "&bytes=100&staged=true&retention_sec=604800");
    ASSERT_EQ(r.status, 200) << id;
    EXPECT_EQ(number(r, "available_until"), kNow + 86400);
  }
  auto commit = [&](int count) {
    return finish("Bearer " + aliceToken,
                  R"({"group_id":")" + g + R"(","action":"commit","count":)" + std::to_string(count) + "}");
  };
  bucket[g] = 100;
  bucket[f2] = 100;
  EXPECT_EQ(commit(2).status, 409) << "count short";
  EXPECT_EQ(commit(3).status, 409) << "one upload missing";
  bucket[f3] = 99;
  EXPECT_EQ(commit(3).status, 409) << "one upload of the wrong size";
  bucket[f3] = 100;
  EXPECT_EQ(finish("Bearer " + bobToken, R"({"group_id":")" + g + R"(","action":"commit","count":3})").status, 409)
      << "not the owner";
  clock.Advance(10s);
  auto done = commit(3);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"available_until":)" + std::to_string(kNow + 10 + 604800) + "}");
  bucket.clear();
  EXPECT_EQ(commit(3).body, done.body) << "a second commit answers the same without asking the store";

  // Readable for longer than the staged day.
  clock.Advance(std::chrono::seconds(86400 * 2));
  EXPECT_EQ(link(bobToken, "file_id=" + f3 + "&intent=download").status, 200);

  // Refused bodies.
  for (const std::string& body : std::vector<std::string>{"{", R"({"group_id":"x","action":"commit","count":1})",
                                  R"({"group_id":")" + g + R"(","action":"drop","count":1})",
                                  R"({"group_id":")" + g + R"(","action":"abort","pad":")" + std::string(1000, 'p') + "\"}"})
    EXPECT_EQ(finish("Bearer " + aliceToken, body).status, 400) << body.substr(0, 60);
  EXPECT_EQ(finish("", R"({"group_id":")" + g + R"(","action":"abort"})").status, 401);
}

TEST_F(MediaTest, AbortSweepAndGracePeriod) {
  const std::string g = uuid(20);
  ASSERT_EQ(link(aliceToken, "file_id=" + g + "&bytes=10&staged=true").status, 200);
  bucket[g] = 10;
  auto aborted = finish("Bearer " + aliceToken, R"({"group_id":")" + g + R"(","action":"abort"})");
  ASSERT_EQ(aborted.status, 200);
  EXPECT_EQ(aborted.body, R"({"available_until":1800000000})");

  down = true;
  store->sweep();
  EXPECT_TRUE(removed.empty());
  down = false;
  clock.Advance(60s);
  store->sweep();
  EXPECT_EQ(removed, std::vector<std::string>{g});
  EXPECT_FALSE(bucket.contains(g));
  EXPECT_EQ(link(aliceToken, "file_id=" + g + "&bytes=10").status, 409) << "taken until the links ran out";

  clock.Advance(std::chrono::seconds(900 + 60 - 60 - 1));
  store->sweep();
  EXPECT_EQ(link(aliceToken, "file_id=" + g + "&bytes=10").status, 409) << "one second short of the grace";
  clock.Advance(1s);
  store->sweep();
  EXPECT_EQ(link(aliceToken, "file_id=" + g + "&bytes=10").status, 200) << "free again";
}

TEST_F(MediaTest, ImportedObjectsAndRestarts) {
  testutil::TempDir tmp;
  const std::string path = files::JoinPath(tmp / "media", "registry.json");
  bucket[uuid(30)] = 50;
  bucket["not-a-uuid"] = 5;
  bucket[uuid(31)] = kMediaMaxSize + 1;
  open(path);
  ASSERT_TRUE(store->importLegacy(5s));
  {
    auto lock = store->ledger().lock();
    const auto& files = store->ledger().files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.at(uuid(30)), (mediaLease{.Owner = "", .Group = uuid(30), .Expires = kNow - 100 + 86400, .Size = 50}));
  }
  // Anybody may fetch it, nobody may upload it.
  EXPECT_EQ(text(link(bobToken, "file_id=" + uuid(30)), "upload_url"), "");

  // A lease reserved before a restart is still there after it.
  ASSERT_EQ(link(aliceToken, "file_id=" + uuid(32) + "&bytes=7&retention_sec=0").status, 200);
  bucket[uuid(32)] = 7;
  open(path);
  ASSERT_TRUE(store->importLegacy(5s));
  {
    auto lock = store->ledger().lock();
    EXPECT_EQ(store->ledger().files().at(uuid(32)).Owner, alice.keyText);
    EXPECT_EQ(store->ledger().files().at(uuid(32)).Expires, 0);
  }
  clock.Advance(std::chrono::seconds(86400 * 3));
  store->sweep();
  EXPECT_TRUE(bucket.contains(uuid(32)));
  EXPECT_FALSE(bucket.contains(uuid(30))) << "the imported object expired and went";
  EXPECT_TRUE(bucket.contains("not-a-uuid")) << "never imported, never deleted";

  // With the ledger in memory a restart forgets every lease: imported objects
  // then never expire, so the sweep cannot delete a permanent file.
  open("");
  ASSERT_TRUE(store->importLegacy(5s));
  clock.Advance(std::chrono::seconds(86400 * 30));
  store->sweep();
  EXPECT_TRUE(bucket.contains(uuid(32)));

  down = true;
  open("");
  EXPECT_FALSE(store->importLegacy(5s)) << "a store that cannot be listed fails the import";
}

}  // namespace
}  // namespace vinu::messenger
