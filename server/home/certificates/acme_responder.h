// The HTTP-01 responder: a small HTTP server, on a runtime of its own, that
// answers GET /.well-known/acme-challenge/<token> with the token's key
// authorisation and everything else with 404. It listens from Start until it
// is destroyed, which the client keeps to the time challenges are pending.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/http/runtime.h"
#include "core/http/server.h"

namespace vinu::home::certificates::acme {

class responder {
 public:
  // answers: token to key authorisation. A port that cannot be taken fails
  // with "acme: http-01 responder: listen <address>: bind: <cause>".
  static Result<std::unique_ptr<responder>> Start(const std::string& address,
                                                  std::map<std::string, std::string> answers);
  ~responder();
  responder(const responder&) = delete;
  responder& operator=(const responder&) = delete;

  std::uint16_t Port() const { return server_->Port(); }

 private:
  responder() = default;

  http::Runtime runtime_{1};
  std::unique_ptr<http::Server> server_;
};

}  // namespace vinu::home::certificates::acme
