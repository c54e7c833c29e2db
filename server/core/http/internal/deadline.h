// A time limit on one socket operation: when it runs out the socket is
// closed, the pending operation fails and the caller reports the time-out.
#pragma once

#include <memory>
#include <mutex>

#include "core/http/internal/asio.h"

namespace vinu::http::detail {

inline SteadyTime after(Duration limit) {
  return limit > Duration::zero() ? std::chrono::steady_clock::now() + limit : SteadyTime::max();
}

class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, tcp::socket& socket, SteadyTime at) : timer_(ex) {
    state_->socket = &socket;
    if (at == SteadyTime::max()) return;
    timer_.expires_at(at);
    timer_.async_wait([state = state_](boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard lock(state->mu);
      state->expired = true;
      if (state->socket != nullptr) CloseSocket(*state->socket);
    });
  }
  ~Deadline() {
    // A handler already queued when the timer is cancelled still runs, maybe
    // on another thread and after the socket is gone: it must find no socket.
    std::lock_guard lock(state_->mu);
    state_->socket = nullptr;
    timer_.cancel();
  }
  bool Expired() const {
    std::lock_guard lock(state_->mu);
    return state_->expired;
  }

 private:
  struct state {
    std::mutex mu;
    tcp::socket* socket = nullptr;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

}  // namespace vinu::http::detail
