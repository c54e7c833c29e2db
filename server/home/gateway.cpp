/*
 * Sets up the public HTTPS front of an installation: which path goes to which backend, and the
 * limits of the server. gateway makes one proxy per backend and a dispatcher that picks a route by
 * path. gatewayServerOptions then takes the response headers from that result, so gateway has to
 * run first.
 */
#include "home/gateway.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/http/message.h"
#include "core/http/proxy.h"
#include "home/join.h"

namespace vinu::home {
namespace {

// The backend sees the connection's own address and nothing the client
// claimed about itself: a forged "X-Forwarded-For" would otherwise lead the
// backends' per-address limits and logs astray.
void forwardFromClient(const http::Request& incoming, http::Headers& outgoing) {
  // Not set again below, so this header does not reach the backend at all.
  outgoing.Remove("Forwarded");
  outgoing.Remove("X-Forwarded-For");
  outgoing.Remove("X-Real-IP");
  outgoing.Set("X-Real-IP", incoming.remoteIp);
  outgoing.Set("X-Forwarded-Proto", "https");
  outgoing.Set("X-Forwarded-For", incoming.remoteIp);
}

// The name serves only to tell in the error which backend's proxy could not be made.
Result<http::Route> proxyTo(std::string_view name, const std::string& listen) {
  auto proxy = http::ReverseProxy::Make({.backend = listen,
                                         .rewriteHeaders = forwardFromClient,
                                         .unavailableBody = "Backend unavailable"});
  if (!proxy) return Fail(proxy.error().wrap(std::string(name) + " gateway"));
  return http::Route::Proxy(*proxy);
}

bool toMessenger(std::string_view path) {
  // The first two match exactly, so "/ws/" is not found; calls match by prefix.
  return path == "/ws" || path == "/api/v1/access" || path.starts_with("/api/v1/calls/");
}

}  // namespace

Result<gatewayRoutes> gateway(const installation& inst) {
  auto discovery = proxyTo("vinu-discovery", inst.config.DiscoveryListen);
  if (!discovery) return Fail(discovery.error());
  auto messenger = proxyTo("vinu-messenger", inst.config.MessengerListen);
  if (!messenger) return Fail(messenger.error());

  // Every route is made once here; the dispatcher hands out copies that share it.
  const http::Route join = http::Route::Of(serveJoin);
  const http::Route notFound = http::Route::Of([](const http::Request&) { return http::NotFound(); });
  gatewayRoutes routes;
  // Captures copies of the routes, because the dispatcher is used after this function has
  // returned.
  routes.dispatcher = [join, notFound, discovery = *discovery, messenger = *messenger](const http::Request& head) {
    const std::string_view path = head.path;
    // Exact match: "/i/abc" falls through to notFound.
    if (path == "/i/") return join;
    if (path.starts_with("/api/v1/rooms/")) return discovery;
    if (toMessenger(path)) return messenger;
    return notFound;
  };
  routes.responseHeaders.Set("Cache-Control", "no-store");
  routes.responseHeaders.Set("X-Content-Type-Options", "nosniff");
  return routes;
}

http::ServerOptions gatewayServerOptions(const installation& inst, const gatewayRoutes& routes) {
  http::ServerOptions o;
  // Covers the request's header only; the next two lines set no duration for body or response.
  o.readHeaderTimeout = std::chrono::seconds(5);
  o.readTimeout = {};
  o.writeTimeout = {};
  o.idleTimeout = std::chrono::seconds(120);
  o.maxHeaderBytes = 4096;
  o.responseHeaders = routes.responseHeaders;
  // One certificate serves all connections; the chooser is left empty.
  o.tls = http::TlsServerConfig{.certificate = inst.certificate, .chooseCertificate = {}};
  return o;
}

}  // namespace vinu::home
