#include "home/certificates/acme_responder.h"

#include "core/text.h"

namespace vinu::home::certificates::acme {

namespace {

constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";

// The runtime's "listen <address>: <cause>" with the failing step named: with
// the address already checked by the client, binding is what fails in
// practice (a port in use, a privileged port), and operators are told so.
Error bindError(const std::string& address, const Error& e) {
  const std::string prefix = "listen " + address + ": ";
  std::string cause = e.text().starts_with(prefix) ? e.text().substr(prefix.size()) : e.text();
  if (!cause.starts_with("bind:")) cause = "bind: " + text::ToLowerAscii(cause);
  return Error("acme: http-01 responder: listen " + address + ": " + cause);
}

}  // namespace

Result<std::unique_ptr<responder>> responder::Start(const std::string& address,
                                                    std::map<std::string, std::string> answers) {
  auto r = std::unique_ptr<responder>(new responder());
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(answers));
  http::Dispatcher dispatch = [shared](const http::Request&) {
    return http::Route::Of([shared](const http::Request& req) {
      if (req.method != "GET" || !req.path.starts_with(kChallengePath)) return http::NotFound();
      auto it = shared->find(req.path.substr(kChallengePath.size()));
      if (it == shared->end()) return http::NotFound();
      return http::WithBody(200, "text/plain", it->second);
    });
  };
  r->runtime_.Start();
  r->server_ = std::make_unique<http::Server>(r->runtime_, std::move(dispatch), http::ServerOptions{});
  if (auto listening = r->server_->Listen(address); !listening) return Fail(bindError(address, listening.error()));
  return r;
}

responder::~responder() {
  // The server is closed while its runtime still runs, so that its
  // connections can finish closing; then the runtime goes.
  server_.reset();
  runtime_.Stop();
  runtime_.Join();
}

}  // namespace vinu::home::certificates::acme
