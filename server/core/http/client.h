// An HTTP/1.1 client for outgoing requests (directory heartbeats, push
// notifications, object-store and certificate-authority calls, self checks).
// Redirects are never followed: a 3xx answer is the final answer. Every request
// uses a connection of its own, closed when the request is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http/headers.h"
#include "core/http/runtime.h"
#include "core/http/tls.h"

namespace vinu::http {

struct ClientOptions {
  // Whole request: resolving, connecting, TLS, writing, response head and
  // body together. Zero: no limit.
  Duration timeout{};
  // Limit for establishing the TCP connection alone. Zero: only timeout.
  Duration connectTimeout{};
  // Roots for https URLs; the system's when absent. TLS 1.2 is the minimum and
  // the certificate must match the URL's host (name or IP address).
  std::optional<TlsRoots> roots;
  // Where to connect for a URL's host and port: returns "host:port" to dial
  // instead. TLS still verifies the certificate for the URL's host. Empty: dial
  // the URL's host and port.
  std::function<std::string(std::string_view host, std::string_view port)> dialAddress;
  // Bodies longer than this fail the request with "http: response body too large".
  std::size_t maxBodyBytes = 16 << 20;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http or https, absolute
  Headers headers;  // Host, Content-Length and Connection are set by the client
  std::string body;
  // False: the body is read and thrown away (it is still bounded by the
  // timeout), so the connection ends cleanly.
  bool readBody = true;
  // A shorter limit for this request alone than the client's whole-request
  // timeout (or a limit where the client has none).
  Duration timeout{};
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;  // empty when the request asked not to read it
};

namespace detail {
struct ClientCore;
}

class Client {
 public:
  // Fails only when the TLS setup does (unreadable system roots).
  static Result<Client> Make(ClientOptions options);

  // Blocking: performs the request on the calling thread with an event loop
  // of its own. Fine from any thread, a runtime thread included, though it
  // holds that thread for up to the timeout.
  Result<ClientResponse> Do(const ClientRequest& request) const;
  // Non-blocking: performs the request on the runtime and calls done there.
  void Send(Runtime& runtime, ClientRequest request,
            std::function<void(Result<ClientResponse>)> done) const;

 private:
  explicit Client(std::shared_ptr<const detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<const detail::ClientCore> core_;
};

}  // namespace vinu::http
