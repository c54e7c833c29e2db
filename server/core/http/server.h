// An HTTP/1.1 server, plain or TLS, on the program's runtime. One server may
// listen on several sockets; every connection runs on the runtime's threads and
// every request is handed to the dispatcher.
//
//   http::Runtime runtime;
//   http::Router router;
//   router.Handle("GET /health", [](const http::Request&) { return http::Response{}; });
//   http::Server server(runtime, *router.Build(), {});
//   if (auto r = server.Listen("127.0.0.1:8080"); !r) ...;
//   runtime.Start();
//   auto ended = server.Wait();   // returns after Shutdown or Close
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sockets.h"
#include "core/http/headers.h"
#include "core/http/route.h"
#include "core/http/runtime.h"
#include "core/http/tls.h"

namespace vinu::http {

// Durations of zero mean "no limit".
struct ServerOptions {
  // From a request's first byte (or the connection's start) to the end of its
  // headers; on expiry the connection is closed without an answer.
  Duration readHeaderTimeout = std::chrono::seconds(5);
  // From a request's first byte to the end of its body.
  Duration readTimeout{};
  // From the end of a request to the end of its response.
  Duration writeTimeout{};
  // How long a keep-alive connection may wait for its next request.
  Duration idleTimeout = std::chrono::seconds(120);
  // Largest request head (request line and header fields); larger gets 431.
  std::size_t maxHeaderBytes = 4096;
  // The most body bytes the server reads for a handler (see Request::body).
  std::size_t maxBodyBytes = 1 << 20;
  // Added to every response given after dispatch: handlers' answers, 404,
  // 405, 502 and proxied responses, and WebSocket upgrades.
  Headers responseHeaders;
  // Plain HTTP when absent.
  std::optional<TlsServerConfig> tls;
};

namespace detail {
struct ServerCore;
}

class Server {
 public:
  Server(Runtime& runtime, Dispatcher dispatcher, ServerOptions options);
  // Closes at once (as Close) and waits until no connection uses the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port" (":port" for every interface, port 0 for
  // any free port) and starts accepting. Errors: "listen <address>: <cause>".
  Result<void> Listen(std::string_view address);
  // Takes over a socket that is already bound and listening (the caller's
  // socket is owned by the server from now on) and starts accepting.
  Result<void> ListenOn(net::NativeSocket socket);
  // The bound "ip:port" of the first listener (useful after port 0).
  std::string Address() const;
  std::uint16_t Port() const;

  // Stops accepting, closes idle connections, lets requests in progress finish
  // and then closes their connections. Upgraded connections (WebSockets,
  // relayed upgrades) are dropped once the requests are done or the grace has
  // passed, whichever comes first; whatever is left then is dropped too.
  // done runs (on a runtime thread) when every connection is gone.
  void Shutdown(Duration grace, std::function<void()> done = {});
  // Stops accepting and drops every connection now.
  void Close();

  // Blocks until serving has ended: no error after Shutdown or Close, the
  // first accept failure otherwise. Not to be called on a runtime thread.
  Result<void> Wait();
  // Calls fn (on a runtime thread) when serving ends, with Wait's result.
  void OnEnded(std::function<void(Result<void>)> fn);

  // Connections currently open (HTTP and upgraded), for tests and metrics.
  std::size_t OpenConnections() const;

 private:
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace vinu::http
