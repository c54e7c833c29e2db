// vinu-discovery as a running service: the directory behind its two routes on
// the HTTP runtime, with the replay sweep every minute.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/error.h"
#include "core/http/route.h"
#include "core/http/server.h"
#include "discovery/directory.h"
#include "discovery/settings.h"

namespace vinu::discovery {

// The routes "POST /api/v1/rooms/register" and "GET /api/v1/rooms/lookup". Every
// answer of both carries "Cache-Control: no-store".
Result<http::Dispatcher> Routes(directory& dir);

// Header, read and write time-outs, idle time-out, header and body limits.
http::ServerOptions ServerSettings();

// Serves until the listener fails or the server is shut down. A start failure
// (TLS files unreadable, address in use) is returned before anything is served.
class service {
 public:
  static Result<std::unique_ptr<service>> Start(const settings& s, const Clock& clock, unsigned threads = 0);
  ~service();

  std::string Address() const { return server_->Address(); }
  // Blocks until serving ends; no error after Stop.
  Result<void> Wait() { return server_->Wait(); }
  void Stop() { server_->Close(); }
  directory& Directory() { return dir_; }

 private:
  service(const settings& s, const Clock& clock, unsigned threads);

  directory dir_;
  std::unique_ptr<http::Runtime> runtime_;
  std::unique_ptr<http::Server> server_;
  http::Timer sweepTimer_;
};

// The whole program after the probes: settings from the environment, then
// serving. Returns the process exit status; writes nothing.
int Run(const Environment& env);

}  // namespace vinu::discovery
