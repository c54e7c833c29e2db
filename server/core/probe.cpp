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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!StartSockets()) return false;
  auto hp = SplitHostPort(hostPort);
  if (!hp) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  std::string host = hp->host.empty() ? "localhost" : hp->host;
  if (::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (const addrinfo* ai = list; ai != nullptr && !ok; ai = ai->ai_next) ok = ConnectWithin(ai, deadline);
  ::freeaddrinfo(list);
  return ok;
}

}  // namespace vinu::net
