// What the server does with a request, chosen from its request line and headers
// before the body is read: answer it with a handler, upgrade it to a WebSocket,
// or forward it through a reverse proxy. A Dispatcher makes that choice; the
// Router (router.h) is the usual one, and a program with its own rules (prefix
// matching in front of a proxy, say) writes its own.
#pragma once

#include <functional>
#include <memory>

#include "core/http/message.h"
#include "core/http/websocket.h"

namespace vinu::http {

class ReverseProxy;

namespace detail {
struct ReplySlot;
struct RouteTarget;
}  // namespace detail

// Completes one request from any thread, at most once. A Responder destroyed
// without Send answers 500 with an empty plain-text error.
class Responder {
 public:
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void Send(Response response);

  explicit Responder(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

// Answers at once, on the runtime thread that read the request.
using Handler = std::function<Response(const Request&)>;
// Answers later, e.g. after an outgoing request of its own.
using AsyncHandler = std::function<void(const Request&, Responder)>;
// Runs after the upgrade succeeded (the 101 answer is written). A request that
// is not a valid WebSocket upgrade is answered 400 by the runtime and never
// reaches the handler.
using WebSocketHandler = std::function<void(const Request&, std::shared_ptr<WebSocket>)>;

class Route {
 public:
  static Route Of(Handler handler);
  static Route Async(AsyncHandler handler);
  // Upgrades with no subprotocols, no compression and any Origin accepted.
  static Route Upgrade(WebSocketOptions options, WebSocketHandler handler);
  static Route Proxy(std::shared_ptr<const ReverseProxy> proxy);

  const detail::RouteTarget& target() const { return *target_; }

 private:
  explicit Route(std::shared_ptr<const detail::RouteTarget> t) : target_(std::move(t)) {}
  std::shared_ptr<const detail::RouteTarget> target_;
};

// Chooses a route from the request head. request.body is still empty when the
// dispatcher runs. Called concurrently from several threads.
using Dispatcher = std::function<Route(const Request& head)>;

}  // namespace vinu::http
