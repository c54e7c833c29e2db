// The set of open connections of one server, so that shutdown can reach them.
// Entries are weak: a connection that ends on its own removes itself, and one
// that is ending while shutdown walks the set is simply skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vinu::http::detail {

// One open connection as shutdown sees it. Every method may be called from any
// thread; implementations hop to the connection's own loop.
struct Tracked {
  virtual ~Tracked() = default;
  // Close now, without any goodbye.
  virtual void Drop() = 0;
  // Close if no request is in progress; otherwise close after the response.
  virtual void DropIfIdle() = 0;
};

class ConnTracker {
 public:
  std::uint64_t Add(std::weak_ptr<Tracked> conn) {
    std::lock_guard lock(mu_);
    const auto id = next_++;
    conns_.emplace(id, Entry{std::move(conn), false});
    return id;
  }

  void Remove(std::uint64_t id) {
    std::vector<std::function<void()>> fire;
    {
      std::lock_guard lock(mu_);
      conns_.erase(id);
      // An empty set has no requests left either; both waiters go (and with
      // them the references they hold).
      if (requestsDone()) {
        fire.swap(onRequestsDone_);
        if (conns_.empty()) fire.insert(fire.end(), std::make_move_iterator(onEmpty_.begin()),
                                        std::make_move_iterator(onEmpty_.end()));
        if (conns_.empty()) onEmpty_.clear();
      }
    }
    for (auto& f : fire) f();
  }

  std::vector<std::shared_ptr<Tracked>> Snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Tracked>> out;
    for (const auto& [id, e] : conns_)
      if (auto s = e.conn.lock()) out.push_back(std::move(s));
    return out;
  }

  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  // fn runs once the set is empty (at once when it already is).
  void WhenEmpty(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!conns_.empty()) {
        onEmpty_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // fn runs once only upgraded connections remain (at once when so already).
  void WhenRequestsDone(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!requestsDone()) {
        onRequestsDone_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // The connection was upgraded (a WebSocket or a relayed upgrade): no request
  // will ever end it, so shutdown stops waiting for it.
  void MarkUpgraded(std::uint64_t id) {
    std::vector<std::function<void()>> fire;
    {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(id); it != conns_.end()) it->second.upgraded = true;
      if (requestsDone()) fire.swap(onRequestsDone_);
    }
    for (auto& f : fire) f();
  }

 private:
  bool requestsDone() const {
    for (const auto& [id, e] : conns_)
      if (!e.upgraded) return false;
    return true;
  }

  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  struct Entry {
    std::weak_ptr<Tracked> conn;
    bool upgraded;
  };
  std::map<std::uint64_t, Entry> conns_;
  std::vector<std::function<void()>> onEmpty_;
  std::vector<std::function<void()>> onRequestsDone_;
};

}  // namespace vinu::http::detail
