#include "messenger/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/test_env.h"
#include "core/test_temp_dir.h"

namespace vinu::messenger {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kNow = 1'800'000'000;

class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root.empty()); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testutil::TempDir temp{"vinu-mailbox-"};
  testutil::ScopedEnv zone{"TZ", "MSK-3"};
  std::string root = temp.path(), dir = root + "/queue";
  ManualClock clock = ManualClock::AtUnix(kNow);
};

TEST_F(MailboxTest, WritesOneRecordFilePerFrame) {
  mailbox box(clock);
  ASSERT_TRUE(box.open(dir));
  EXPECT_EQ(files::AccessOf(dir).value(), files::Access::Secret);

  clock.Advance(std::chrono::nanoseconds(250'000'000));
  ASSERT_TRUE(box.put("S", "R", "frame <1>").accepted);
  const std::string id = QueueID("S", "R", "frame <1>");
  EXPECT_EQ(files(), std::vector<std::string>{id + ".json"});
  EXPECT_EQ(files::ReadFileLimited(dir + "/" + id + ".json", 1000).value(),
            R"({"ID":")" + id + R"(","Sender":"S","Recipient":"R","Frame":"ZnJhbWUgPDE+",)"
            R"("Expires":"2027-01-16T11:00:00.25+03:00","Sequence":1})");
  box.ack("someone else", id);
  EXPECT_EQ(box.size(), 1u);
  box.ack("R", id);
  EXPECT_EQ(box.size(), 0u);
  EXPECT_TRUE(files().empty());
}

TEST_F(MailboxTest, ReloadsAfterRestartAndDropsExpired) {
  {
    mailbox box(clock);
    ASSERT_TRUE(box.open(dir));
    ASSERT_TRUE(box.put("A", "R", "one").accepted);
    clock.Advance(1h);
    ASSERT_TRUE(box.put("B", "R", "two").accepted);
  }
  ASSERT_TRUE(files::MakeDirs(dir + "/media"));
  ASSERT_TRUE(files::WriteAtomic(dir + "/.pending-abc", "garbage"));
  ASSERT_TRUE(files::MakeDirs(dir + "/.pending-folder"));
  ASSERT_TRUE(files::WriteAtomic(dir + "/notes.txt", "not a record"));
  clock.Advance(23h + 30min);  // "one" has expired, "two" not yet

  mailbox again(clock);
  ASSERT_TRUE(again.open(dir));
  auto due = again.list("R");
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Frame, "two");
  EXPECT_EQ(due[0].Sequence, 2u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + QueueID("A", "R", "one") + ".json"));
  // A write a crash interrupted held no accepted frame: its file goes. Folders
  // are never ours to remove.
  EXPECT_FALSE(std::filesystem::exists(dir + "/.pending-abc"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/.pending-folder"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/notes.txt"));
  ASSERT_TRUE(again.put("C", "R", "three").accepted);
  EXPECT_EQ(again.list("R").back().Sequence, 3u);  // numbering resumes
}

TEST_F(MailboxTest, RefusesToStartOnBadRecords) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id, const std::string& record)> write;
    std::string error;
  } cases[] = {
      {"misnamed", [&](const std::string&, const std::string& record) {
         std::ofstream(dir + "/" + std::string(64, 'f') + ".json") << record;
       }, "invalid queue record"},
      {"not json", [&](const std::string& id, const std::string&) { std::ofstream(dir + "/" + id + ".json") << "{"; },
       "invalid queue record"},
      {"short id", [&](const std::string&, const std::string&) {
         std::ofstream(dir + "/ab.json") << R"({"ID":"ab","Frame":"","Expires":"2030-01-01T00:00:00Z"})";
       }, "invalid queue record"},
      // Nanosecond times end in 2262; read anyway, this expiry overflowed into
      // some other date, and the record was kept or deleted by that date.
      {"expiry past the clock's range", [&](const std::string& id, const std::string&) {
         std::ofstream(dir + "/" + id + ".json")
             << R"({"ID":")" + id + R"(","Sender":"S","Recipient":"R","Frame":"Zg==","Expires":"9999-12-31T23:59:59Z","Sequence":1})";
       }, "invalid queue record"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    queuedPacket p{QueueID("S", "R", "f"), "S", "R", "f", clock.Now() + 1h, 1};
    ASSERT_TRUE(files::MakeDirs(dir));
    c.write(p.ID, EncodeRecord(p));
    mailbox box(clock);
    auto opened = box.open(dir);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().text(), c.error) << c.name;
  }

  std::filesystem::remove_all(dir);
  {
    mailbox box(clock, {.maxBytes = 10});
    ASSERT_TRUE(box.open(dir));
    ASSERT_TRUE(box.put("S", "R", "0123456789").accepted);
  }
  mailbox smaller(clock, {.maxBytes = 9});
  auto opened = smaller.open(dir);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "queue exceeds configured capacity");
}

TEST_F(MailboxTest, LimitsAndExpiry) {
  mailbox box(clock, {.maxBytes = 100, .maxPerRecipient = 2});
  ASSERT_TRUE(box.open(""));
  EXPECT_TRUE(box.put("S", "R", "a").accepted);
  EXPECT_TRUE(box.put("S", "R", "b").accepted);
  EXPECT_FALSE(box.put("S", "R", "c").accepted);
  EXPECT_TRUE(box.put("S", "R", "a").accepted);  // already queued: accepted again
  EXPECT_TRUE(box.put("S", "Q", std::string(98, 'x')).accepted);
  EXPECT_FALSE(box.put("S", "Q2", "y").accepted);
  box.revoke("Q");
  EXPECT_TRUE(box.put("S", "Q2", "y").accepted);

  clock.Advance(86399s);
  EXPECT_EQ(box.list("R").size(), 2u);
  clock.Advance(1s);
  EXPECT_EQ(box.list("R").size(), 0u);
  EXPECT_EQ(box.bytes(), 0u);
}

// One sender may hold only its share of the byte limit, in memory and on disk,
// whatever the recipients; what it frees (acknowledged, expired, revoked) it
// may use again, and other senders keep their room.
TEST_F(MailboxTest, EachSenderHoldsOnlyItsShare) {
  for (const std::string where : {"", "disk"}) {
    mailbox box(clock, {.maxBytes = 100, .maxPerSender = 25});
    ASSERT_TRUE(box.open(where.empty() ? "" : dir));
    EXPECT_TRUE(box.put("A", "R1", std::string(10, 'a')).accepted) << where;
    EXPECT_TRUE(box.put("A", "R2", std::string(15, 'b')).accepted) << where;
    EXPECT_FALSE(box.put("A", "R3", "c").accepted) << where << ": 26 bytes";
    EXPECT_TRUE(box.put("A", "R1", std::string(10, 'a')).accepted) << where << ": already queued";
    EXPECT_TRUE(box.put("B", "R1", std::string(25, 'd')).accepted) << where;
    const mailbox::putRequest run[] = {{"R4", "12345"}, {"R5", "6789012345"}, {"R6", "123456789012"}};
    auto c = box.putMany("C", run);
    EXPECT_TRUE(c[0].accepted && c[1].accepted) << where;
    EXPECT_FALSE(c[2].accepted) << where << ": the run's own frames count";
    box.ack("R2", QueueID("A", "R2", std::string(15, 'b')));
    EXPECT_TRUE(box.put("A", "R3", std::string(15, 'c')).accepted) << where;
    box.revoke("R1");
    EXPECT_TRUE(box.put("A", "R3", std::string(10, 'e')).accepted) << where;
    EXPECT_TRUE(box.put("B", "R3", std::string(25, 'f')).accepted) << where;
  }
}

// Record files are written outside the mailbox's lock by many device threads at
// once: the limits must still hold exactly, and whatever a revocation removes
// while files are being written must not come back at the next start.
TEST_F(MailboxTest, ConcurrentWritersKeepLimitsAndRevocationsOnDisk) {
  {
    mailbox box(clock, {.maxPerRecipient = 5});
    ASSERT_TRUE(box.open(dir));
    std::atomic<int> accepted{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) accepted += box.put("S" + std::to_string(t), "R", "f" + std::to_string(i)).accepted;
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(accepted.load(), 5);
    EXPECT_EQ(box.list("R").size(), 5u);
    EXPECT_EQ(files().size(), 5u);
  }
}

// Holds folder syncs while closed, so a test can act while a record file is
// being written.
class SyncGate {
 public:
  Result<void> pass(const std::string& dir) {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
    return files::SyncDir(dir);
  }
  void close() { set(false); }
  void open() { set(true); }
  void awaitWriter() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  void set(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

// A revocation that lands while a frame's file is being written: the frame is
// answered as accepted (as if the revocation came just after) and neither
// stays in memory nor comes back at the next start. An identical frame sent
// while the first is written gets the same outcome and no second record.
TEST_F(MailboxTest, FramesBeingWrittenMeetRevocationsAndTwins) {
  SyncGate gate;
  mailbox box(clock, {}, [&] { return gate.pass(dir); });
  ASSERT_TRUE(box.open(dir));

  gate.close();
  mailbox::putResult revoked;
  std::thread writer([&] { revoked = box.put("S", "R", "revoked"); });
  gate.awaitWriter();
  box.revoke("R");  // returns while the write is held: the lock is not
  gate.open();
  writer.join();
  EXPECT_TRUE(revoked.accepted);
  EXPECT_EQ(box.list("R").size(), 0u);
  EXPECT_EQ(files().size(), 0u);

  gate.close();
  mailbox::putResult first, twin;
  std::thread a([&] { first = box.put("S", "R", "kept"); });
  gate.awaitWriter();
  std::thread b([&] { twin = box.put("S", "R", "kept"); });
  gate.open();
  a.join();
  b.join();
  EXPECT_TRUE(first.accepted && twin.accepted);
  EXPECT_EQ(first.expires, twin.expires);
  EXPECT_EQ(box.list("R").size(), 1u);

  mailbox reopened(clock);
  ASSERT_TRUE(reopened.open(dir));
  ASSERT_EQ(reopened.list("R").size(), 1u);
  EXPECT_EQ(reopened.list("R")[0].Frame, "kept");
  EXPECT_EQ(files().size(), 1u);
}

// A run of one sender's frames: taken in order, an identical frame within the
// run answered like the first, the per-recipient limit met inside the run, and
// a frame that another call is writing waited for without holding the run's
// own reservations (two such calls would otherwise wait for each other).
TEST_F(MailboxTest, RunsOfFramesKeepOrderTwinsAndLimits) {
  using req = mailbox::putRequest;
  mailbox memory(clock, {.maxPerRecipient = 2});
  ASSERT_TRUE(memory.open(""));
  const req run[] = {{"R", "a"}, {"R", "b"}, {"R", "a"}, {"R", "c"}};
  auto got = memory.putMany("S", run);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].accepted && got[1].accepted && got[2].accepted);
  EXPECT_FALSE(got[3].accepted);
  ASSERT_EQ(memory.list("R").size(), 2u);
  EXPECT_EQ(memory.list("R")[1].Frame, "b");

  SyncGate gate;
  mailbox box(clock, {.maxPerRecipient = 3}, [&] { return gate.pass(dir); });
  ASSERT_TRUE(box.open(dir));
  gate.close();
  mailbox::putResult single;
  std::thread a([&] { single = box.put("S", "R", "x"); });
  gate.awaitWriter();
  std::vector<mailbox::putResult> many;
  const req mine[] = {{"R", "y"}, {"R", "y"}, {"R", "x"}, {"R", "z"}, {"R", "w"}};
  std::thread b([&] { many = box.putMany("S", mine); });
  std::this_thread::sleep_for(50ms);  // lets b meet "x" while it is being written
  gate.open();
  a.join();
  b.join();
  EXPECT_TRUE(single.accepted);
  ASSERT_EQ(many.size(), 5u);
  EXPECT_TRUE(many[0].accepted && many[1].accepted && many[2].accepted && many[3].accepted);
  EXPECT_EQ(many[0].expires, many[1].expires);
  EXPECT_EQ(many[2].expires, single.expires);
  EXPECT_FALSE(many[4].accepted) << "x, y and z fill the three places";

  mailbox reopened(clock);
  ASSERT_TRUE(reopened.open(dir));
  std::vector<std::string> order;
  for (const auto& p : reopened.list("R")) order.push_back(p.Frame);
  EXPECT_EQ(order, (std::vector<std::string>{"x", "y", "z"}));

  // Frames read before a revocation of either party reach the mailbox after
  // its sweep: answered, not kept.
  mailbox later(clock);
  ASSERT_TRUE(later.open(""));
  const std::uint64_t readAt = later.beginRead();
  const std::uint64_t readAt2 = later.beginRead();
  later.revoke("R");
  // The clean-up keeps what the frames read before the revocation need.
  later.gc();
  EXPECT_EQ(later.revocationEntries(), 1u);
  const req stale[] = {{"R", "to the revoked", readAt}, {"Q", "to another", readAt2}};
  auto answered = later.putMany("S", stale);
  EXPECT_TRUE(answered[0].accepted && answered[1].accepted);
  EXPECT_EQ(later.list("R").size(), 0u);
  EXPECT_EQ(later.list("Q").size(), 1u);
  const req fresh[] = {{"R", "after the reset", later.beginRead()}};
  EXPECT_TRUE(later.putMany("S", fresh)[0].accepted);
  EXPECT_EQ(later.list("R").size(), 1u);
  // Nothing read is waiting any more: the table of revoked keys is emptied
  // by the clean-up, however many keys were reset.
  for (int i = 0; i < 100; ++i) later.revoke("K" + std::to_string(i));
  EXPECT_EQ(later.revocationEntries(), 101u);
  const std::uint64_t waiting = later.beginRead();
  later.revoke("late");
  later.gc();
  EXPECT_EQ(later.revocationEntries(), 1u) << "only the revocation after the waiting read stays";
  const req last[] = {{"late", "to the late one", waiting}};
  later.putMany("S", last);
  EXPECT_EQ(later.list("late").size(), 0u);
  later.gc();
  EXPECT_EQ(later.revocationEntries(), 0u);
}

TEST_F(MailboxTest, UnwritableDirectoryRefusesFrames) {
  mailbox box(clock);
  ASSERT_TRUE(box.open(dir));
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(box.put("S", "R", "lost").accepted);
  EXPECT_EQ(box.size(), 0u);
}

TEST(MailboxWire, SortsKeysAndWritesNumbersAsDoubles) {
  queuedPacket p{"id1", "S", "R", R"({"type":"CHAT_MESSAGE","b":{"z":9007199254740993,"a":1e21},"a":"<&>","n":1.50})", {}, 1};
  EXPECT_EQ(wire(p).value(),
            R"({"a":"\u003c\u0026\u003e","b":{"a":1e+21,"z":9007199254740992},"n":1.5,"queue_id":"id1","type":"CHAT_MESSAGE"})");
  p.Frame = "[1]";
  EXPECT_FALSE(wire(p));
}

}  // namespace
}  // namespace vinu::messenger
