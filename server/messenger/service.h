// vinu-messenger as a running program: settings, hub, routes and the listener.
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/env.h"
#include "core/error.h"
#include "core/http/route.h"
#include "core/http/runtime.h"
#include "core/http/server.h"
#include "messenger/access.h"
#include "messenger/hub.h"
#include "messenger/media.h"
#include "messenger/server.h"
#include "messenger/settings.h"

namespace vinu::messenger {

// Read-header time-out 5 s, no body or write time-outs (device connections live
// long), idle keep-alive 120 s, headers up to 4096 bytes.
http::ServerOptions ServerSettings();

class service {
 public:
  static Result<std::unique_ptr<service>> Start(settings s, const Clock& clock, unsigned threads = 0);
  ~service();

  std::string Address() const { return listener_->Address(); }
  Result<void> Wait() { return listener_->Wait(); }
  void Stop() { listener_->Close(); }
  messenger::hub& Hub() { return *hub_; }

 private:
  service(settings s, unsigned threads);

  settings settings_;
  std::unique_ptr<http::Runtime> runtime_;
  // Push requests open a TLS connection each; their handshakes run on a
  // thread of their own so that they never delay the writes of chat frames.
  std::unique_ptr<http::Runtime> pushRuntime_;
  std::unique_ptr<mailbox> mail_;
  std::unique_ptr<accessStore> access_;  // outlives the hub, which calls it
  std::unique_ptr<messenger::hub> hub_;
  std::unique_ptr<server> server_;
  std::unique_ptr<mediaStore> media_;  // HEAVY mode with an object store only
  std::unique_ptr<http::Server> listener_;
  http::Timer gcTimer_;
  http::Timer heartbeatTimer_;
  http::Timer sweepTimer_;
};

// Copies the access state's verdicts into the hub at start: revoked devices
// are marked revoked and leave the member list, approved ones with a valid key
// join it; pending ones are left alone.
void SeedFromAccess(hub& h, const accessState& state);

// The program after the probes; returns the exit status and writes nothing.
int Run(const Environment& env);

}  // namespace vinu::messenger
