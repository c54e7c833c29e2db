#include "core/probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/address.h"
#include "core/text.h"

namespace vinu::net {

std::string LocalDialAddress(std::string_view listenAddr) {
  std::string addr(text::TrimSpace(listenAddr));
  if (addr.starts_with(':')) addr = "127.0.0.1" + addr;
  return addr;
}

namespace {
bool connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}
}  // namespace

bool ProbeTcp(std::string_view hostPort, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto hp = SplitHostPort(hostPort);
  if (!hp) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  std::string host = hp->host.empty() ? "localhost" : hp->host;
  if (::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (const addrinfo* ai = list; ai != nullptr && !ok; ai = ai->ai_next) ok = connectOne(ai, deadline);
  ::freeaddrinfo(list);
  return ok;
}

}  // namespace vinu::net
