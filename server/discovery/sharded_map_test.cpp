/*
 * Checks that a map split into shards keeps one exact entry count, first on a single thread and
 * then with writers racing an eraser. The single-threaded tests set Size against what Load and
 * ForEach report after inserts, replacements, refusals and removals. The threaded test samples
 * Size while the race runs and recounts the entries only when every thread has been joined.
 */
#include "discovery/sharded_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vinu::discovery {
namespace {

TEST(ShardedMap, StoreReplacesOrInsertsWithinTheLimit) {
  ShardedMap<int> map;
  struct Step {
    std::string key;
    int value;
    Stored want;
  } steps[] = {
      {"a", 1, Stored::inserted}, {"a", 2, Stored::replaced}, {"b", 3, Stored::inserted},
      {"c", 4, Stored::full},     {"a", 5, Stored::replaced},  // a full map still replaces
  };
  // The steps share one map, so their order matters: "a" and "b" use up the limit of 2, "c" is
  // then refused, and storing "a" again adds no entry.
  for (const auto& s : steps) EXPECT_EQ(map.Store(s.key, s.value, 2), s.want) << s.key << s.value;
  EXPECT_EQ(map.Size(), 2u);
  EXPECT_EQ(map.Load("a"), 5);
  EXPECT_EQ(map.Load("b"), 3);
  EXPECT_EQ(map.Load("c"), std::nullopt);
  EXPECT_EQ(map.Store("c", 6), Stored::inserted);  // no limit given
  EXPECT_EQ(map.Size(), 3u);
}

TEST(ShardedMap, EveryWayInAndOutKeepsTheCount) {
  ShardedMap<int> map;
  EXPECT_TRUE(map.InsertIfAbsent("a", 1));
  EXPECT_FALSE(map.InsertIfAbsent("a", 2));
  EXPECT_EQ(map.Load("a"), 1);
  for (int i = 0; i < 10; ++i) map.Store("k" + std::to_string(i), i);
  EXPECT_EQ(map.Size(), 11u);

  // A key goes only while it holds the value the caller saw.
  EXPECT_FALSE(map.EraseIf("a", [](int v) { return v == 2; }));
  EXPECT_FALSE(map.EraseIf("missing", [](int) { return true; }));
  EXPECT_TRUE(map.EraseIf("a", [](int v) { return v == 1; }));
  EXPECT_EQ(map.Load("a"), std::nullopt);
  EXPECT_EQ(map.Size(), 10u);

  // Only the values 0 to 9 are left here, so the predicate takes 0, 2, 4, 6 and 8.
  EXPECT_EQ(map.EraseIf([](int v) { return v % 2 == 0; }), 5u);
  EXPECT_EQ(map.Size(), 5u);
  std::vector<std::string> keys;
  map.ForEach([&](const std::string& key, int value) {
    EXPECT_EQ(key, "k" + std::to_string(value));
    keys.push_back(key);
  });
  // The test relies on no visiting order, so the keys are sorted before the comparison.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k3", "k5", "k7", "k9"}));
}

// Writers on many shards insert new keys against a limit while an eraser makes
// space: the count never passes the limit and ends equal to the entries.
TEST(ShardedMap, ConcurrentInsertsNeverPassTheLimit) {
  constexpr std::size_t kLimit = 100, kWriters = 4, kKeysEach = 2000;
  ShardedMap<int> map;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> largest{0}, full{0};
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i = 0; i < kKeysEach; ++i) {
        // The writer's number in the key keeps all 8000 keys distinct, so no Store here is a
        // replacement.
        if (map.Store(std::to_string(w) + ":" + std::to_string(i), 0, kLimit) == Stored::full) ++full;
        largest = std::max(largest.load(), map.Size());
      }
    });
  }
  std::thread eraser([&] {
    while (!done) map.EraseIf([](int) { return true; });
  });
  for (auto& t : threads) t.join();
  // The eraser keeps making space until the last writer has finished, and it is joined before the
  // recount so that ForEach and Size see a map at rest.
  done = true;
  eraser.join();

  EXPECT_LE(largest.load(), kLimit);
  std::size_t entries = 0;
  map.ForEach([&](const std::string&, int) { ++entries; });
  EXPECT_EQ(entries, map.Size());
  EXPECT_LE(entries, kLimit);
}

}  // namespace
}  // namespace vinu::discovery
