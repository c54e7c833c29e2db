#include "core/probe.h"

#include "core/address.h"
#include "core/sockets.h"
#include "core/text.h"

namespace vinu::net {

std::string LocalDialAddress(std::string_view listenAddr) {
  std::string addr(text::TrimSpace(listenAddr));
  if (addr.starts_with(':')) addr = "127.0.0.1" + addr;
  return addr;
}

bool ProbeTcp(std::string_view hostPort, std::chrono::milliseconds timeout) {
  return DialTcp(hostPort, timeout).has_value();
}

Result<void> DialTcp(std::string_view hostPort, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!StartSockets()) return Fail("sockets unavailable");
  auto hp = SplitHostPort(hostPort);
  if (!hp) return Fail("address " + std::string(hostPort) + ": missing port");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  std::string host = hp->host.empty() ? "localhost" : hp->host;
  if (int rc = ::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &list); rc != 0)
    return Fail("lookup " + host + ": " + ::gai_strerror(rc));
  Result<void> dialed = Fail("no address");
  for (const addrinfo* ai = list; ai != nullptr && !dialed; ai = ai->ai_next) dialed = ConnectWithin(ai, deadline);
  ::freeaddrinfo(list);
  if (!dialed) return Fail(dialed.error().wrap("dial tcp " + std::string(hostPort)));
  return {};
}

}  // namespace vinu::net
