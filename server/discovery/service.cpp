/*
 * Puts the room directory behind HTTP: each request passes through the router to a directory
 * handler, whose Answer is turned into a response. Start builds the routes, the server and the
 * sweep timer around one directory, which handlers and timer share by reference. Run loads the
 * settings, starts the service and blocks until serving ends.
 */
#include "discovery/service.h"

#include "core/http/message.h"
#include "core/http/router.h"
#include "core/http/runtime.h"
#include "core/http/tls.h"
#include "core/process_limits.h"

namespace vinu::discovery {
namespace {

// Error answers carry only their status: an empty plain-text body.
http::Response answer(const Answer& a) {
  http::Response r;
  if (a.status == 200) {
    r = http::WithBody(200, "application/json", a.body);
  } else if (a.status == 204) {
    r.status = 204;
  } else {
    r = http::TextError(a.status);
  }
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

}  // namespace

Result<http::Dispatcher> Routes(directory& dir) {
  http::Router router;
  router.Handle("POST /api/v1/rooms/register", [&dir](const http::Request& req) {
    auto body = http::LimitedBody(req, kMaxRegisterBody);
    // When LimitedBody yields nothing, the directory gets an empty view and a true flag, so it
    // still picks the status itself.
    return answer(dir.handleRegister(body ? *body : std::string_view(), !body));
  });
  router.Handle("GET /api/v1/rooms/lookup", [&dir](const http::Request& req) {
    return answer(dir.handleLookup(req.rawQuery));
  });
  return router.Build();
}

http::ServerOptions ServerSettings() {
  using namespace std::chrono_literals;
  http::ServerOptions o;
  o.readHeaderTimeout = 5s;
  o.readTimeout = 8s;
  o.writeTimeout = 8s;
  o.idleTimeout = 30s;
  o.maxHeaderBytes = 4096;
  o.maxBodyBytes = kMaxRegisterBody;
  return o;
}

service::service(const settings& s, const Clock& clock, unsigned threads)
    : dir_(clock, s.replayWindow, s.maxRooms), runtime_(std::make_unique<http::Runtime>(threads)) {}

service::~service() {
  // Users go before what they use: the timer and the server first, then the runtime they were made
  // on. dir_ is destroyed after this body, since handlers and sweep refer to it.
  sweepTimer_.Cancel();
  server_.reset();
  runtime_.reset();
}

Result<std::unique_ptr<service>> service::Start(const settings& s, const Clock& clock, unsigned threads) {
  std::unique_ptr<service> svc(new service(s, clock, threads));
  auto routes = Routes(svc->dir_);
  if (!routes) return Fail(routes.error());
  http::ServerOptions options = ServerSettings();
  if (s.tls()) {
    auto cert = http::TlsCertificate::FromFiles(s.tlsCertFile, s.tlsKeyFile);
    if (!cert) return Fail(cert.error());
    options.tls = http::TlsServerConfig{*cert, {}};
  }
  svc->server_ = std::make_unique<http::Server>(*svc->runtime_, std::move(*routes), std::move(options));
  // Listening comes before the runtime starts, so an address in use is returned here and svc
  // cleans up on the way out.
  if (auto listening = svc->server_->Listen(s.listenAddr); !listening) return Fail(listening.error());
  // The pointer stays valid when svc is returned: moving the unique_ptr does not move the service
  // it owns.
  directory* dir = &svc->dir_;
  svc->sweepTimer_ = svc->runtime_->Every(kSweepInterval, [dir] { dir->sweep(); });
  svc->runtime_->Start();
  return svc;
}

int Run(const Environment& env) {
  // Each client holds a socket; many at once must not run into the usual soft
  // limit of 1024 open files while the hard limit allows far more.
  RaiseOpenFileLimit();
  auto s = LoadSettings(env);
  if (!s) return 1;
  auto svc = service::Start(*s, SystemClock::Instance());
  if (!svc) return 1;
  // Serving only ends on its own when the listener fails.
  return (*svc)->Wait() ? 0 : 1;
}

}  // namespace vinu::discovery
