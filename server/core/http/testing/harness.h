// What the runtime's socket tests share: a running runtime with servers on
// loopback ports, and an inbox that lets a test wait for an event instead of
// sleeping.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/server.h"
#include "core/http/testing/raw_conn.h"

namespace vinu::http::testing {

// Events pushed from runtime threads, awaited by the test thread.
template <class T>
class Inbox {
 public:
  void Push(T value) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  std::optional<T> Wait(Millis within = Millis(5000)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// Waits until pred holds, checking every millisecond; false on time-out.
template <class Pred>
bool Eventually(Pred pred, Millis within = Millis(5000)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis(1));
  }
  return true;
}

class Harness {
 public:
  Harness() { runtime.Start(); }
  ~Harness() {
    servers_.clear();
    runtime.Stop();
    runtime.Join();
  }

  // A server on 127.0.0.1 with a free port.
  Server& Serve(Dispatcher dispatcher, ServerOptions options = {}) {
    auto s = std::make_unique<Server>(runtime, std::move(dispatcher), std::move(options));
    auto r = s->Listen("127.0.0.1:0");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    servers_.push_back(std::move(s));
    return *servers_.back();
  }

  Runtime runtime{2};

 private:
  std::vector<std::unique_ptr<Server>> servers_;
};

inline std::string UrlOf(const Server& s, std::string_view path, std::string_view scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.Port()) + std::string(path);
}

}  // namespace vinu::http::testing
