// A WebSocket that records what the logic does to it, for tests that need no
// sockets. Like the real one, Send refuses once the connection is closed and a
// full queue (frames not yet taken by the test) drops the connection.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/http/websocket.h"

namespace vinu::messenger::testing {

class FakeWebSocket : public http::WebSocket {
 public:
  explicit FakeWebSocket(std::size_t capacity = 64) : capacity_(capacity) {}

  void Start(Callbacks callbacks) override { callbacks_ = std::move(callbacks); }
  bool Send(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (queue_.size() >= capacity_) {
      closed_ = dropped_ = true;
      return false;
    }
    queue_.emplace_back(text);
    return true;
  }
  void StartPings(http::Duration interval) override { pingInterval = interval; }
  void SetReadLimit(std::size_t bytes) override { readLimit = bytes; }
  void SetReadTimeout(http::Duration timeout) override {
    readTimeout = timeout;
    ++readTimeoutMoves;
  }
  void Close(std::uint16_t code, std::string_view reason, http::Duration) override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closeCode = code;
    closeReason = std::string(reason);
  }
  void Drop() override {
    std::lock_guard lock(mu_);
    if (!closed_) dropped_ = true;
    closed_ = true;
  }
  std::function<void()> HoldReading() override {
    ++holds;
    return [this] { ++resumes; };
  }
  const std::string& RemoteAddress() const override { return address_; }

  // The peer's side.
  void Deliver(std::string_view message) { callbacks_.onMessage(message, http::MessageKind::Text); }
  void Pong() { callbacks_.onPong(); }
  // Ends the connection once, like the runtime: onEnd runs and the callbacks
  // (which keep the connection's owner alive) are released.
  void End() {
    if (ended_) return;
    ended_ = true;
    auto callbacks = std::move(callbacks_);
    callbacks_ = {};
    if (callbacks.onEnd) callbacks.onEnd(http::EndReason::ReadFailed, 0);
  }
  // Takes every frame written so far.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

  std::size_t readLimit = 0;
  http::Duration readTimeout{};
  int readTimeoutMoves = 0;
  http::Duration pingInterval{};
  std::atomic<int> holds{0}, resumes{0};
  std::uint16_t closeCode = 0;
  std::string closeReason;

 private:
  Callbacks callbacks_;
  bool ended_ = false;
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  std::size_t capacity_;
  bool closed_ = false;
  bool dropped_ = false;
  std::string address_ = "127.0.0.1:5000";
};

}  // namespace vinu::messenger::testing
