// The request handler of the installation's one public HTTPS listener: the
// public surface of the two loopback backends, forwarded as a reverse proxy,
// the join page, and 404 for everything else. The backends' other routes (the
// messenger's media routes, their health checks) stay unreachable from outside.
#pragma once

#include "core/error.h"
#include "core/http/headers.h"
#include "core/http/route.h"
#include "core/http/server.h"
#include "home/config.h"

namespace vinu::home {

struct gatewayRoutes {
  // Chooses by the decoded path alone; the backends answer methods they do
  // not serve. Holds only read-only state, so any number of threads may call it.
  http::Dispatcher dispatcher;
  // "Cache-Control: no-store" and "X-Content-Type-Options: nosniff", for every
  // answer: the join page, 404, 502 and the backends' own.
  http::Headers responseHeaders;
};

// One reverse proxy per backend, built once, each to "http://" + the
// backend's listen address. Fails only for a listen address that is not
// host:port.
Result<gatewayRoutes> gateway(const installation& inst);

// The public HTTPS server's settings: headers read within 5 s, keep-alive
// connections idle at most 120 s, no limit on a whole request or response
// (uploads and WebSockets may be long), request heads of at most 4,096 bytes,
// the gateway's response headers, and the installation's certificate. The
// caller may replace `tls` with a certificate chooser.
http::ServerOptions gatewayServerOptions(const installation& inst, const gatewayRoutes& routes);

}  // namespace vinu::home
