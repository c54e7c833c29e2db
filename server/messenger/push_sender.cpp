#include "messenger/push_sender.h"

#include <memory>

namespace vinu::messenger {

http::ClientOptions PushClientOptions() {
  http::ClientOptions o;
  o.timeout = kPushTimeout;
  return o;
}

std::optional<pushState::sender> MakePushSender(http::Runtime& runtime, std::optional<http::Client> client) {
  if (!client) {
    auto made = http::Client::Make(PushClientOptions());
    if (!made) return std::nullopt;
    client = std::move(*made);
  }
  return [&runtime, c = std::move(*client)](const std::string& endpoint, const std::string& body,
                                           pushState::doneFn done) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = endpoint;
    req.headers.Set("Content-Type", "application/octet-stream");
    req.headers.Set("TTL", "300");
    req.body = body;
    req.readBody = false;
    c.Send(runtime, std::move(req), [done = std::move(done)](Result<http::ClientResponse>) { done(); });
  };
}

}  // namespace vinu::messenger
