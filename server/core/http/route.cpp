/*
 * Answers pending requests through a shared reply slot, and wraps each kind of request handling in
 * a shared immutable target whose held type says which kind it is.
 */
#include "core/http/route.h"

#include "core/http/internal/route_target.h"

namespace vinu::http {

Responder::~Responder() {
  // An answer that never came would leave the client waiting forever.
  if (slot_) slot_->Complete(TextError(500));
}

void Responder::Send(Response response) {
  // The slot stays set after sending, so the destructor calls Complete again; the once-only rule
  // rests on Complete.
  if (slot_) slot_->Complete(std::move(response));
}

Route Route::Of(Handler handler) {
  return Route(std::make_shared<const detail::RouteTarget>(detail::RouteTarget{std::move(handler)}));
}

Route Route::Async(AsyncHandler handler) {
  return Route(std::make_shared<const detail::RouteTarget>(detail::RouteTarget{std::move(handler)}));
}

Route Route::Upgrade(WebSocketOptions options, WebSocketHandler handler) {
  return Route(std::make_shared<const detail::RouteTarget>(
      detail::RouteTarget{detail::UpgradeTarget{options, std::move(handler)}}));
}

Route Route::Proxy(std::shared_ptr<const ReverseProxy> proxy) {
  return Route(std::make_shared<const detail::RouteTarget>(detail::RouteTarget{std::move(proxy)}));
}

}  // namespace vinu::http
