// A hash map split into independently locked shards, so that requests on
// different keys rarely meet. Each operation is atomic on its own: callers need
// no lock of their own to insert-if-absent, to swap a value whole or to remove
// a value only while it is still the one they saw.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vinu::discovery {

enum class Stored { replaced, inserted, full };

template <class Value, std::size_t Shards = 64>
class ShardedMap {
 public:
  // Inserts only when the key is absent; returns whether it did.
  bool InsertIfAbsent(std::string_view key, Value value) {
    auto& s = shardOf(key);
    std::lock_guard lock(s.mutex);
    size_.fetch_add(1);
    if (s.map.try_emplace(std::string(key), std::move(value)).second) return true;
    size_.fetch_sub(1);
    return false;
  }

  // Replaces the key's value; a new key is inserted only while the map holds
  // fewer than limit entries, counted across all shards at once, so concurrent
  // inserts on different shards never take the map past the limit together.
  Stored Store(std::string_view key, Value value, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    auto& s = shardOf(key);
    std::lock_guard lock(s.mutex);
    if (auto it = s.map.find(std::string(key)); it != s.map.end()) {
      it->second = std::move(value);
      return Stored::replaced;
    }
    // The count is taken before the entry exists and given back after it is
    // gone, so it is never below the number of entries.
    std::size_t n = size_.load();
    do {
      if (n >= limit) return Stored::full;
    } while (!size_.compare_exchange_weak(n, n + 1));
    s.map.emplace(std::string(key), std::move(value));
    return Stored::inserted;
  }

  std::optional<Value> Load(std::string_view key) const {
    const auto& s = shardOf(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(std::string(key));
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Deletes the key only if remove(its current value) is true; returns whether
  // it did.
  template <class Predicate>
  bool EraseIf(std::string_view key, Predicate remove) {
    auto& s = shardOf(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(std::string(key));
    if (it == s.map.end() || !remove(std::as_const(it->second))) return false;
    s.map.erase(it);
    size_.fetch_sub(1);
    return true;
  }

  // Deletes every entry for which remove(value) is true, one shard at a time, so
  // requests on other shards go on meanwhile.
  template <class Predicate>
  std::size_t EraseIf(Predicate remove) {
    std::size_t erased = 0;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      const std::size_t n = std::erase_if(s.map, [&](const auto& kv) { return remove(kv.second); });
      size_.fetch_sub(n);
      erased += n;
    }
    return erased;
  }

  // Calls visit(key, value) for every entry, one shard at a time under that
  // shard's lock: the visitor sees each entry whole but the map as a whole may
  // change between shards. The visitor must not call back into the map.
  template <class Visitor>
  void ForEach(Visitor visit) const {
    for (const auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      for (const auto& [key, value] : s.map) visit(std::as_const(key), value);
    }
  }

  // The number of entries, counting an insert in progress; taking no lock, it is
  // cheap enough to ask on every request.
  std::size_t Size() const { return size_.load(); }

 private:
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Value> map;
  };
  Shard& shardOf(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % Shards]; }
  const Shard& shardOf(std::string_view key) const { return shards_[std::hash<std::string_view>{}(key) % Shards]; }

  std::array<Shard, Shards> shards_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace vinu::discovery
