// Backend connections that ended an exchange cleanly and may carry the next
// GET or HEAD, kept by the event loop they were made on.
//
// A connection per request costs the gateway and the backend a TCP handshake,
// a teardown and a TIME_WAIT entry: more than forwarding a small lookup
// itself. Each loop keeps its own connections as live sockets, so taking one
// back is a list operation: no lock another loop's thread waits on, and the
// socket stays registered with the loop's reactor (a descriptor handed from
// loop to loop was deregistered, registered again and switched to
// non-blocking mode for every request). It also keeps a Windows socket on the
// completion port it was first used with, which it can never leave.
//
// The pool is a service of the loop, so its sockets go while the loop shuts
// down, before the reactor they are registered with.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http/internal/asio.h"
#include "core/sockets.h"

namespace vinu::http::detail {

class backendPool : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit backendPool(asio::execution_context& loop) : service(loop) {}

  // The pool of the loop that runs `ex`.
  static backendPool& Of(const asio::any_io_executor& ex) {
    return asio::use_service<backendPool>(asio::query(ex, asio::execution::context));
  }

  // A kept connection to `backend` ("host:port"), moved into `into`, and its
  // protocol; false when none is kept. A connection the backend closed or
  // wrote to meanwhile is dropped.
  bool Take(const std::string& backend, tcp::socket& into, tcp& protocol) {
    for (;;) {
      std::optional<kept> c;
      {
        std::lock_guard lock(mu_);
        auto* list = find(backend);
        if (!list || list->empty()) return false;
        c.emplace(std::move(list->back()));
        list->pop_back();
      }
      // Readable means the end, or bytes nobody asked for: either way the
      // connection cannot carry a request. Within a second of its last answer
      // a backend has neither closed it for idleness nor written to it
      // unasked, so the check (a system call per request under load) is left
      // out; one closed for another reason fails before any answer byte, and
      // the request goes again over a new connection.
      const auto idle = SteadyClock::now() - c->since;
      if (idle > kMaxIdle ||
          (idle > kSurelyOpen &&
           net::WaitReadable(static_cast<net::NativeSocket>(c->socket.native_handle()), std::chrono::milliseconds(0))))
        continue;  // closed as `c` goes
      protocol = c->protocol;
      into = std::move(c->socket);
      return true;
    }
  }

  // Keeps a connection (of the given protocol, as it was connected) whose
  // last exchange ended cleanly, or closes it.
  void Give(const std::string& backend, tcp::socket& s, tcp protocol) {
    std::lock_guard lock(mu_);
    auto* list = find(backend);
    if (!list) list = &byBackend_.emplace_back(backend, std::vector<kept>{}).second;
    // Oldest first: those past their time go before anything is added.
    const auto now = SteadyClock::now();
    std::size_t stale = 0;
    while (stale < list->size() && now - (*list)[stale].since > kMaxIdle) ++stale;
    list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(stale));
    if (list->size() < kMaxKept) {
      list->push_back({std::move(s), protocol, now});
      return;
    }
    boost::system::error_code ec;
    s.close(ec);
  }

 private:
  using SteadyClock = std::chrono::steady_clock;
  // Backends close idle connections after a minute or more; kept ones are
  // used well before that under load and dropped after it otherwise.
  static constexpr auto kMaxIdle = std::chrono::seconds(20);
  static constexpr auto kSurelyOpen = std::chrono::seconds(1);
  // Per loop and backend: enough for the requests one loop has in flight at
  // once, few enough that every loop's idle ones together stay small for a
  // backend.
  static constexpr std::size_t kMaxKept = 32;

  struct kept {
    tcp::socket socket;
    tcp protocol;
    SteadyClock::time_point since;
  };

  std::vector<kept>* find(const std::string& backend) {
    for (auto& [name, list] : byBackend_)
      if (name == backend) return &list;
    return nullptr;
  }

  void shutdown() override {
    std::lock_guard lock(mu_);
    byBackend_.clear();
  }

  // The loop's own thread is the only one that takes and gives while it runs;
  // the lock is uncontended and covers the shutdown from another thread.
  std::mutex mu_;
  // One list per backend; a program proxies to very few.
  std::vector<std::pair<std::string, std::vector<kept>>> byBackend_;
};

}  // namespace vinu::http::detail
