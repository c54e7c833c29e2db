#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/sockets.h"

namespace vinu::net {

bool StartSockets() { return true; }

void CloseSocket(NativeSocket s) { ::close(static_cast<int>(s)); }

void ShutdownWrite(NativeSocket s) { ::shutdown(AsSystem(s), SHUT_WR); }

bool WaitReadable(NativeSocket s, std::chrono::milliseconds within) {
  pollfd p{AsSystem(s), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

long SendSome(NativeSocket s, const char* data, std::size_t size) {
  return static_cast<long>(::send(AsSystem(s), data, size, MSG_NOSIGNAL));
}

SocketFailure LastSocketFailure() {
  if (errno == EINTR || errno == EAGAIN) return SocketFailure::Interrupted;
  if (errno == ECONNRESET) return SocketFailure::Reset;
  return SocketFailure::Other;
}

std::string LastSocketErrorText() { return std::strerror(errno); }

bool PrepareListener(NativeSocket s) {
  int one = 1;
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

Result<void> ConnectWithin(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Fail(std::strerror(errno));
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else {
        err = ETIMEDOUT;
      }
    }
  }
  ::close(fd);
  if (err == ETIMEDOUT) return Fail("i/o timeout");
  if (err != 0) return Fail(std::strerror(err));
  return {};
}

}  // namespace vinu::net
