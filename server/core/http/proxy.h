// A reverse proxy to one plain-HTTP backend, used as a Route. It forwards the
// request with its path, query and Host header unchanged, streams both bodies,
// and relays an upgraded connection (a WebSocket) byte for byte in both
// directions until either side closes. Hop-by-hop headers are not forwarded
// (except the upgrade headers of an upgrade request). GET and HEAD requests
// without a body share idle backend connections (each event loop keeps up to
// 32 per backend, at most 20 s); any other request has a backend connection of
// its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/http/headers.h"
#include "core/http/message.h"
#include "core/http/route.h"

namespace vinu::http {

struct ProxyOptions {
  // "host:port" of the backend.
  std::string backend;
  // Rewrites the forwarded request's headers; `incoming` is the client's
  // request (remote address included, body not yet read) and `outgoing` starts
  // as a copy of its end-to-end headers.
  std::function<void(const Request& incoming, Headers& outgoing)> rewriteHeaders;
  // When the backend cannot be reached or the exchange with it fails before a
  // response began, the client gets 502 with this text (and a line feed) as a
  // plain-text body.
  std::string unavailableBody = "Bad Gateway";
  // For connecting to the backend.
  Duration connectTimeout = std::chrono::seconds(10);
};

namespace detail {
struct ProxyCore;
}

class ReverseProxy {
 public:
  // Fails for a backend address that is not "host:port".
  static Result<std::shared_ptr<const ReverseProxy>> Make(ProxyOptions options);

  const detail::ProxyCore& core() const { return *core_; }
  ~ReverseProxy();

 private:
  explicit ReverseProxy(std::unique_ptr<detail::ProxyCore> core);
  std::unique_ptr<detail::ProxyCore> core_;
};

}  // namespace vinu::http
