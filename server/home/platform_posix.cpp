// The POSIX side of the platform layer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/address.h"
#include "home/platform.h"

namespace vinu::home::platform {

std::string ExecutableName(std::string_view base) { return std::string(base); }

std::string ProgramDirectory() {
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

void tcpListener::Close() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

Result<tcpListener> tcpListener::Open(std::string_view hostPort) {
  auto hp = net::SplitHostPort(hostPort);
  auto ip = hp ? net::IpAddress::Parse(hp->host) : std::nullopt;
  auto port = hp ? net::ParsePort(hp->port) : std::nullopt;
  if (!ip || !port) return Fail("listen " + std::string(hostPort) + ": not an IP address and port");

  sockaddr_storage addr{};
  socklen_t len = 0;
  // An IPv4 literal (mapped or not) gets an IPv4 socket, so that "127.0.0.1"
  // and "::ffff:127.0.0.1" hold the same port.
  const int family = ip->Is4() ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(*port);
    std::memcpy(&a->sin_addr, ip->Bytes4().data(), 4);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(*port);
    std::memcpy(&a->sin6_addr, ip->Bytes16().data(), 16);
    len = sizeof *a;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("listen " + std::string(hostPort) + ": " + std::strerror(errno));
  tcpListener listener(fd);
  const int on = 1;
  // Lets a restarted supervisor take its ports back while old connections
  // linger in TIME_WAIT; two live listeners on one port are still refused.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && ip->IsUnspecified()) {
    const int off = 0;  // "[::]" means every address, IPv4 included
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0)
    return Fail("listen " + std::string(hostPort) + ": " + std::strerror(errno));
  return listener;
}

}  // namespace vinu::home::platform
