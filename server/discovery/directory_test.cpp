#include "discovery/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json_writer.h"

namespace vinu::discovery {
namespace {

using namespace std::chrono_literals;
namespace ed = crypto::ed25519;

constexpr std::int64_t kNow = 1'800'000'000;

struct Room {
  ed::KeyPair key = ed::Generate();
  std::string hash = crypto::Sha256Hex(ByteView(key.publicKey));
  std::string pub = Base64Encode(key.publicKey);
};

struct Registration {
  std::string roomHash, endpoint = "203.0.113.7:443";
  std::int64_t timestamp = kNow;
  std::string signature;
  std::optional<std::string> adminKey;

  std::string body() const {
    json::Writer w;
    w.BeginObject().Member("room_hash", roomHash).Member("endpoint", endpoint).Key("timestamp").Int(timestamp)
        .Member("signature", signature);
    if (adminKey) w.Member("admin_public_key", *adminKey);
    w.EndObject();
    return w.Take();
  }
};

Registration signedBy(const Room& room, const ed::KeyPair& signer, std::string endpoint = "203.0.113.7:443",
                      std::int64_t timestamp = kNow) {
  Registration r{room.hash, std::move(endpoint), timestamp, "", room.pub};
  registerRequest req{r.roomHash, r.endpoint, r.timestamp, "", ""};
  r.signature = Base64Encode(ed::Sign(signer.privateKey, AsBytes(SignedText(req))).value());
  return r;
}

// The base64 text of a 64-byte signature ends in "x==", where the symbol x
// carries two bits of the last byte and four bits that stand for nothing. This
// gives the text with those four bits set to unused (0 to 15).
std::string withUnusedBits(std::string signature, unsigned unused) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char& last = signature[signature.size() - 3];
  last = kAlphabet[(kAlphabet.find(last) & ~0xfu) | unused];
  return signature;
}

class DirectoryTest : public ::testing::Test {
 protected:
  ManualClock clock = ManualClock::AtUnix(kNow);
  directory dir{clock, 30s};
  int post(const Registration& r) { return dir.handleRegister(r.body(), false).status; }
  Answer lookup(std::string_view query) { return dir.handleLookup(query); }
};

TEST_F(DirectoryTest, RegistersAndLooksUp) {
  Room room;
  EXPECT_EQ(post(signedBy(room, room.key)), 204);
  auto a = lookup("hash=" + room.hash);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"room_hash":")" + room.hash + R"(","endpoint":"203.0.113.7:443","status":"online"})" "\n");

  // Spaces around the hash are trimmed; no case folding.
  EXPECT_EQ(lookup("hash=%20" + room.hash + "+").status, 200);
  std::string upper = room.hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(lookup("hash=" + upper).status, 404);
  EXPECT_EQ(lookup("hash=" + std::string(64, '0')).status, 404);
  for (std::string_view bad : {"", "hash=", "hash=abc", "other=1", "hash=" "zz00000000000000000000000000000000000000000000000000000000000000"})
    EXPECT_EQ(lookup(bad).status, 400) << bad;
}

TEST_F(DirectoryTest, ReportsOfflineAfterTheTtl) {
  Room room;
  ASSERT_EQ(post(signedBy(room, room.key)), 204);
  clock.Advance(420s);
  EXPECT_NE(lookup("hash=" + room.hash).body.find(R"("status":"online")"), std::string::npos);
  clock.Advance(1s);
  EXPECT_EQ(lookup("hash=" + room.hash).body,
            R"({"room_hash":")" + room.hash + R"(","endpoint":"","status":"offline"})" "\n");
}

TEST_F(DirectoryTest, ChecksRegistrationsInOrder) {
  Room room, other;
  auto good = signedBy(room, room.key);
  struct Case {
    std::string name;
    std::string body;
    int status;
  } cases[] = {
      {"not json", "{", 400},
      {"array", "[1]", 400},
      {"timestamp as string", R"({"room_hash":"x","timestamp":"1"})", 400},
      {"timestamp fraction", R"({"timestamp":1.5})", 400},
      {"hash short", [&] { auto r = good; r.roomHash.pop_back(); return r.body(); }(), 400},
      {"hash not hex", [&] { auto r = good; r.roomHash[0] = 'g'; return r.body(); }(), 400},
      {"endpoint bad", [&] { auto r = good; r.endpoint = "0.0.0.0:443"; return r.body(); }(), 400},
      {"too old", signedBy(room, room.key, "203.0.113.7:443", kNow - 31).body(), 401},
      {"too new", signedBy(room, room.key, "203.0.113.7:443", kNow + 31).body(), 401},
      {"int64 min", signedBy(room, room.key, "203.0.113.7:443", INT64_MIN).body(), 401},
      {"signature not base64", [&] { auto r = good; r.signature = "!!"; return r.body(); }(), 401},
      {"signature short", [&] { auto r = good; r.signature = Base64Encode(std::string(63, 'a')); return r.body(); }(), 401},
      {"signature with unused bits set", [&] { auto r = good; r.signature = withUnusedBits(r.signature, 1); return r.body(); }(), 401},
      {"new room without key", [&] { auto r = good; r.adminKey.reset(); return r.body(); }(), 400},
      {"new room bad key", [&] { auto r = good; r.adminKey = "AAAA"; return r.body(); }(), 400},
      {"new room foreign key", [&] { auto r = good; r.adminKey = other.pub; return r.body(); }(), 401},
      {"signed by another key", signedBy(room, other.key).body(), 401},
      {"endpoint changed after signing", [&] { auto r = good; r.endpoint = "203.0.113.8:443"; return r.body(); }(), 401},
  };
  for (const auto& c : cases) EXPECT_EQ(dir.handleRegister(c.body, false).status, c.status) << c.name;
  EXPECT_EQ(dir.ReplayEntries(), 0u);  // refusals leave nothing behind
  EXPECT_EQ(dir.handleRegister(good.body(), true).status, 400);
  EXPECT_EQ(dir.handleRegister(good.body() + std::string(kMaxRegisterBody, ' '), false).status, 400);

  // Upper-case hex passes the form check but can never be the key's hash.
  auto upper = good;
  for (char& c : upper.roomHash) c = static_cast<char>(std::toupper(c));
  registerRequest req{upper.roomHash, upper.endpoint, upper.timestamp, "", ""};
  upper.signature = Base64Encode(ed::Sign(room.key.privateKey, AsBytes(SignedText(req))).value());
  EXPECT_EQ(post(upper), 401);

  EXPECT_EQ(post(good), 204);
}

TEST_F(DirectoryTest, WindowEdgesAndReplay) {
  Room room;
  EXPECT_EQ(post(signedBy(room, room.key, "h:1", kNow - 30)), 204);
  EXPECT_EQ(post(signedBy(room, room.key, "h:2", kNow + 30)), 204);
  auto same = signedBy(room, room.key, "h:3", kNow - 5);
  EXPECT_EQ(post(same), 204);
  EXPECT_EQ(post(same), 401);
  // The later request wins even with the older timestamp.
  EXPECT_EQ(post(signedBy(room, room.key, "h:4", kNow - 20)), 204);
  EXPECT_NE(lookup("hash=" + room.hash).body.find(R"("endpoint":"h:4")"), std::string::npos);
}

TEST_F(DirectoryTest, ExistingRoomKeyRules) {
  Room room, other;
  ASSERT_EQ(post(signedBy(room, room.key, "h:1", kNow - 1)), 204);
  auto withoutKey = signedBy(room, room.key, "h:2");
  withoutKey.adminKey.reset();
  EXPECT_EQ(post(withoutKey), 204);
  auto emptyKey = signedBy(room, room.key, "h:3");
  emptyKey.adminKey = "";
  EXPECT_EQ(post(emptyKey), 204);
  auto differentKey = signedBy(room, other.key, "h:4");
  differentKey.adminKey = other.pub;
  EXPECT_EQ(post(differentKey), 403);
  auto badKey = signedBy(room, room.key, "h:5");
  badKey.adminKey = "AAAA";
  EXPECT_EQ(post(badKey), 403);
}

TEST(ValidEndpoint, FollowsTheEndpointRule) {
  struct Case {
    std::string_view endpoint;
    bool ok;
  } cases[] = {
      {"127.0.0.1:443", true},   {"10.0.0.5:1", true},          {"[2001:db8::1]:443", true},
      {"[::]:443", false},       {"0.0.0.0:1", false},          {"224.0.0.1:443", false},
      {"[ff02::1]:1", false},    {"my host:443", false},        {"a/b:1", false},
      {"a\\b:1", false},         {"host", false},               {":443", false},
      {"host:", false},          {"host:80x", false},           {"::1:443", false},
      {"host:99999999999999999999", false},
      // The port: 1 to 5 ASCII digits, value 1 to 65535; leading zeros within
      // the five digits change nothing.
      {"host:1", true},          {"host:65535", true},          {"room.example.org:0443", true},
      {"host:00001", true},      {"host:65536", false},         {"room.example.org:70000", false},
      {"host:0", false},         {"host:00000", false},         {"host:000443", false},
      {"host:+443", false},      {"host:+80", false},           {"host:-1", false},
      {"host:-0", false},        {"host: 443", false},          {"host:443 ", false},
      {"host:443\n", false},     {"host:0x1bb", false},         {"host:4e2", false},
      {"host:\xef\xbc\x94\xef\xbc\x94\xef\xbc\x93", false},  // full-width digits
  };
  for (const auto& c : cases) EXPECT_EQ(validEndpoint(c.endpoint), c.ok) << c.endpoint;
  EXPECT_TRUE(validEndpoint(std::string(253, 'a') + ":1"));
  EXPECT_FALSE(validEndpoint(std::string(254, 'a') + ":1"));
}

TEST_F(DirectoryTest, RegistrationsOutsideThePortRangeAreRefused) {
  struct Case {
    std::string endpoint;
    int status;
  } cases[] = {
      {"room.example.org:65536", 400}, {"room.example.org:+443", 400}, {"room.example.org:-1", 400},
      {"room.example.org:0", 400},     {"room.example.org:1", 204},    {"room.example.org:65535", 204},
  };
  Room room;
  for (const auto& c : cases) EXPECT_EQ(post(signedBy(room, room.key, c.endpoint)), c.status) << c.endpoint;
  EXPECT_NE(lookup("hash=" + room.hash).body.find(R"("endpoint":"room.example.org:65535")"), std::string::npos);
}

TEST_F(DirectoryTest, ACapturedRegistrationRespelledIsRefused) {
  Room room;
  const auto captured = signedBy(room, room.key);
  std::vector<Registration> respelled;
  for (unsigned unused = 0; unused < 16; ++unused) {
    auto r = captured;
    r.signature = withUnusedBits(r.signature, unused);
    if (r.signature != captured.signature) respelled.push_back(r);
  }
  ASSERT_EQ(respelled.size(), 15u);
  for (const auto& r : respelled) EXPECT_EQ(post(r), 401) << r.signature;
  EXPECT_EQ(post(captured), 204);
  EXPECT_EQ(post(captured), 401);
  for (const auto& r : respelled) EXPECT_EQ(post(r), 401) << r.signature;
  EXPECT_EQ(dir.ReplayEntries(), 1u);
}

TEST(ReplayId, HashesHashSignatureTextAndTimestamp) {
  registerRequest r{"ab", "e:1", -7, "c2ln", ""};
  EXPECT_EQ(replayID(r), crypto::Sha256Hex(std::string_view("ab|c2ln|-7")));
  EXPECT_EQ(SignedText(r), "abe:1-7");
}

TEST_F(DirectoryTest, SweepBoundsTheReplayTable) {
  Room room;
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(post(signedBy(room, room.key, "h:" + std::to_string(i + 1), kNow - 30 + i % 61)), 204);
  }
  EXPECT_EQ(dir.ReplayEntries(), 500u);
  // cutoff = now - 30 - 5: entries at or above it stay.
  clock.Advance(5s);
  EXPECT_EQ(dir.sweep(), 0u);
  clock.Advance(1s);
  std::size_t oldest = 0;
  for (int i = 0; i < 500; ++i) oldest += (i % 61 == 0);
  EXPECT_EQ(dir.sweep(), oldest);
  clock.Advance(100s);
  dir.sweep();
  EXPECT_EQ(dir.ReplayEntries(), 0u);
}

TEST_F(DirectoryTest, IdenticalConcurrentRegistrationsAcceptOne) {
  Room room;
  for (int round = 0; round < 20; ++round) {
    auto body = signedBy(room, room.key, "h:" + std::to_string(round + 1), kNow - round).body();
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        int s = dir.handleRegister(body, false).status;
        (s == 204 ? accepted : refused)++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), 7);
  }
}

TEST_F(DirectoryTest, LookupsSeeWholeRecords) {
  Room room;
  ASSERT_EQ(post(signedBy(room, room.key, "a.example:1", kNow - 29)), 204);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300 && !stop; ++i) {
      bool even = i % 2 == 0;
      post(signedBy(room, room.key, even ? "b.example:2" : "a.example:1", kNow - 29 + i % 50));
    }
    stop = true;
  });
  int checked = 0;
  while (!stop) {
    auto a = lookup("hash=" + room.hash);
    ASSERT_EQ(a.status, 200);
    bool wholeA = a.body.find(R"("endpoint":"a.example:1")") != std::string::npos;
    bool wholeB = a.body.find(R"("endpoint":"b.example:2")") != std::string::npos;
    ASSERT_TRUE(wholeA != wholeB) << a.body;
    ++checked;
  }
  writer.join();
  EXPECT_GT(checked, 0);
}

// A directory with a small cap. Every registration is signed at the clock's
// current second, and the clock moves 1 ms after each, so that lastSeen orders
// the rooms as they were registered.
class BoundedDirectoryTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kCap = 200;  // evicts 2 at a time
  ManualClock clock = ManualClock::AtUnix(kNow);
  directory dir{clock, 30s, kCap};
  std::vector<Room> rooms = std::vector<Room>(kCap + 10);

  int registerRoom(const Room& room, std::string endpoint = "203.0.113.7:443", bool withKey = true) {
    auto r = signedBy(room, room.key, std::move(endpoint), clock.UnixSeconds());
    if (!withKey) r.adminKey.reset();
    int status = dir.handleRegister(r.body(), false).status;
    clock.Advance(1ms);
    return status;
  }
  void fill() {
    for (std::size_t i = 0; i < kCap; ++i) ASSERT_EQ(registerRoom(rooms[i]), 204) << i;
    ASSERT_EQ(dir.Rooms(), kCap);
  }
  int status(const Room& room) { return dir.handleLookup("hash=" + room.hash).status; }
  // The indexes of the rooms in [0, n) that the directory knows.
  std::vector<std::size_t> known(std::size_t n) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) {
      if (status(rooms[i]) == 200) out.push_back(i);
    }
    return out;
  }
  static std::vector<std::size_t> range(std::size_t from, std::size_t to) {
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(i);
    return out;
  }
};

TEST_F(BoundedDirectoryTest, ANewRoomInAFullTableEvictsTheOldestBatch) {
  ASSERT_EQ(dir.EvictionBatch(), 2u);
  fill();
  const Answer unknown = dir.handleLookup("hash=" + std::string(64, '0'));
  ASSERT_EQ(unknown.status, 404);

  // Each row: the room registered next, then the table's size and its rooms.
  struct Step {
    std::size_t room;
    std::size_t size;
    std::vector<std::size_t> known;
  } steps[] = {
      {kCap, kCap - 1, range(2, kCap + 1)},      // 0 and 1 make way
      {kCap + 1, kCap, range(2, kCap + 2)},      // the space left by that batch
      {kCap + 2, kCap - 1, range(4, kCap + 3)},  // next batch: 2 and 3
  };
  for (const auto& step : steps) {
    ASSERT_EQ(registerRoom(rooms[step.room]), 204) << step.room;
    EXPECT_EQ(dir.Rooms(), step.size) << step.room;
    EXPECT_EQ(known(kCap + 3), step.known) << step.room;
  }
  // An evicted room reads exactly as one never registered.
  for (std::size_t i : {0, 1, 2, 3}) {
    const Answer a = dir.handleLookup("hash=" + rooms[i].hash);
    EXPECT_EQ(a.status, unknown.status) << i;
    EXPECT_EQ(a.body, unknown.body) << i;
  }
}

TEST_F(BoundedDirectoryTest, ReRegisteringNeverEvictsAndMovesTheRoomToTheBack) {
  fill();
  ASSERT_EQ(registerRoom(rooms[0], "198.51.100.4:8443", /*withKey=*/false), 204);
  EXPECT_EQ(dir.Rooms(), kCap);
  EXPECT_EQ(known(kCap), range(0, kCap));

  // Room 0 is now the newest: rooms 1 and 2 are the oldest batch.
  ASSERT_EQ(registerRoom(rooms[kCap]), 204);
  std::vector<std::size_t> want{0};
  for (std::size_t i = 3; i <= kCap; ++i) want.push_back(i);
  EXPECT_EQ(known(kCap + 1), want);
  EXPECT_NE(dir.handleLookup("hash=" + rooms[0].hash).body.find(R"("endpoint":"198.51.100.4:8443")"),
            std::string::npos);
}

TEST_F(BoundedDirectoryTest, RefusalsInAFullTableChangeNothing) {
  fill();
  Room stranger;
  auto forged = signedBy(rooms[kCap], stranger.key, "203.0.113.7:443", clock.UnixSeconds());
  auto replayed = signedBy(rooms[5], rooms[5].key, "h:5", clock.UnixSeconds());
  ASSERT_EQ(dir.handleRegister(replayed.body(), false).status, 204);
  struct Case {
    std::string name;
    std::string body;
    int status;
  } cases[] = {
      {"new room, foreign signature", forged.body(), 401},
      {"replay", replayed.body(), 401},
      {"new room without key", [&] { auto r = signedBy(rooms[kCap], rooms[kCap].key, "h:1", clock.UnixSeconds());
                                     r.adminKey.reset(); return r.body(); }(), 400},
      {"new room, stale", signedBy(rooms[kCap], rooms[kCap].key, "h:1", clock.UnixSeconds() - 31).body(), 401},
  };
  for (const auto& c : cases) EXPECT_EQ(dir.handleRegister(c.body, false).status, c.status) << c.name;
  EXPECT_EQ(dir.Rooms(), kCap);
  EXPECT_EQ(known(kCap + 1), range(0, kCap));
}

TEST_F(BoundedDirectoryTest, AnEvictedRoomComesBackWithItsKey) {
  fill();
  ASSERT_EQ(registerRoom(rooms[kCap]), 204);
  ASSERT_EQ(status(rooms[0]), 404);
  // Unknown again, it must prove its hash like any new room.
  EXPECT_EQ(registerRoom(rooms[0], "h:2", /*withKey=*/false), 400);
  EXPECT_EQ(registerRoom(rooms[0], "h:3"), 204);
  EXPECT_EQ(dir.handleLookup("hash=" + rooms[0].hash).body,
            R"({"room_hash":")" + rooms[0].hash + R"(","endpoint":"h:3","status":"online"})" "\n");
  EXPECT_LE(dir.Rooms(), kCap);
}

TEST(BoundedDirectory, RoomsSeenAtTheSameTimeGoInHashOrder) {
  ManualClock clock = ManualClock::AtUnix(kNow);
  directory dir{clock, 30s, 10};
  ASSERT_EQ(dir.EvictionBatch(), 1u);
  std::vector<Room> rooms(12);
  for (std::size_t i = 0; i < 10; ++i) ASSERT_EQ(dir.handleRegister(signedBy(rooms[i], rooms[i].key).body(), false).status, 204);
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < 10; ++i) hashes.push_back(rooms[i].hash);
  std::sort(hashes.begin(), hashes.end());
  // The newcomers are newer than all ten, so only the ten tie with each other.
  clock.Advance(1s);
  for (std::size_t i = 10; i < 12; ++i) {
    ASSERT_EQ(dir.handleRegister(signedBy(rooms[i], rooms[i].key).body(), false).status, 204);
    EXPECT_EQ(dir.handleLookup("hash=" + hashes[i - 10]).status, 404) << i;
    EXPECT_EQ(dir.Rooms(), 10u);
  }
  for (std::size_t i = 2; i < 10; ++i) EXPECT_EQ(dir.handleLookup("hash=" + hashes[i]).status, 200) << i;
}

TEST(BoundedDirectory, TheCapHoldsUnderConcurrentNewRooms) {
  constexpr std::size_t kCap = 50, kThreads = 4, kPerThread = 60;
  ManualClock clock = ManualClock::AtUnix(kNow);
  directory dir{clock, 30s, kCap};
  std::vector<Room> rooms(kThreads * kPerThread);
  std::vector<std::string> bodies;
  for (const auto& room : rooms) bodies.push_back(signedBy(room, room.key).body());

  std::atomic<bool> done{false};
  std::atomic<std::size_t> largest{0};
  std::thread watcher([&] {
    while (!done) largest = std::max(largest.load(), dir.Rooms());
  });
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < bodies.size(); i += kThreads) {
        if (dir.handleRegister(bodies[i], false).status == 204) ++accepted;
        clock.Advance(1ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();

  EXPECT_EQ(accepted.load(), static_cast<int>(rooms.size()));
  EXPECT_LE(largest.load(), kCap);
  // The count the cap is checked against is the true number of rooms.
  std::size_t found = 0;
  for (const auto& room : rooms) found += dir.handleLookup("hash=" + room.hash).status == 200;
  EXPECT_EQ(found, dir.Rooms());
  EXPECT_EQ(found, kCap);
}

}  // namespace
}  // namespace vinu::discovery
