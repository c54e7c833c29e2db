// A hash map split into independently locked shards, so that requests on
// different keys rarely meet. Each operation is atomic on its own: callers need
// no lock of their own to insert-if-absent or to swap a value whole.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vinu::discovery {

template <class Value, std::size_t Shards = 64>
class ShardedMap {
 public:
  // Inserts only when the key is absent; returns whether it did.
  bool InsertIfAbsent(std::string_view key, Value value) {
    auto& s = shardOf(key);
    std::lock_guard lock(s.mutex);
    return s.map.try_emplace(std::string(key), std::move(value)).second;
  }

  // Replaces any earlier value.
  void Store(std::string_view key, Value value) {
    auto& s = shardOf(key);
    std::lock_guard lock(s.mutex);
    s.map.insert_or_assign(std::string(key), std::move(value));
  }

  std::optional<Value> Load(std::string_view key) const {
    const auto& s = shardOf(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(std::string(key));
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Deletes every entry for which remove(value) is true, one shard at a time, so
  // requests on other shards go on meanwhile.
  template <class Predicate>
  std::size_t EraseIf(Predicate remove) {
    std::size_t erased = 0;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      erased += std::erase_if(s.map, [&](const auto& kv) { return remove(kv.second); });
    }
    return erased;
  }

  std::size_t Size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Value> map;
  };
  Shard& shardOf(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % Shards]; }
  const Shard& shardOf(std::string_view key) const { return shards_[std::hash<std::string_view>{}(key) % Shards]; }

  std::array<Shard, Shards> shards_;
};

}  // namespace vinu::discovery
