// What a Route holds, and the slot through which an asynchronous handler's
// answer travels back to the connection that waits for it. Internal to the
// runtime; plain C++ so that router.cpp stays free of Asio.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "core/http/route.h"

namespace vinu::http::detail {

struct UpgradeTarget {
  WebSocketOptions options;
  WebSocketHandler handler;
};

struct RouteTarget {
  std::variant<Handler, AsyncHandler, UpgradeTarget, std::shared_ptr<const ReverseProxy>> what;
};

// The first Send (or the Responder's destruction) delivers; later ones are
// ignored. deliver is set by the connection before the handler runs and is
// called on whatever thread answers.
struct ReplySlot {
  std::move_only_function<void(Response)> deliver;
  std::atomic<bool> used{false};

  void Complete(Response response) {
    if (used.exchange(true)) return;
    auto fn = std::move(deliver);
    if (fn) fn(std::move(response));
  }
};

}  // namespace vinu::http::detail
