#include "core/sockets.h"

#include <algorithm>

#include "core/windows_text.h"

namespace vinu::net {

bool StartSockets() {
  // Once per process, never undone: WSACleanup would pull sockets from under
  // whatever else in the process uses them.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

void CloseSocket(NativeSocket s) { ::closesocket(static_cast<SOCKET>(s)); }

void ShutdownWrite(NativeSocket s) { ::shutdown(AsSystem(s), SD_SEND); }

bool WaitReadable(NativeSocket s, std::chrono::milliseconds within) {
  WSAPOLLFD p{AsSystem(s), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(within.count())) > 0;
}

long SendSome(NativeSocket s, const char* data, std::size_t size) {
  // Windows raises no signal for a connection the peer closed.
  return ::send(AsSystem(s), data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
}

SocketFailure LastSocketFailure() {
  const int err = ::WSAGetLastError();
  if (err == WSAEINTR || err == WSAEWOULDBLOCK) return SocketFailure::Interrupted;
  if (err == WSAECONNRESET || err == WSAECONNABORTED) return SocketFailure::Reset;
  return SocketFailure::Other;
}

std::string LastSocketErrorText() { return windows::ErrorText(static_cast<unsigned long>(::WSAGetLastError())); }

bool PrepareListener(NativeSocket s) {
  BOOL on = TRUE;
  return ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                      sizeof on) == 0;
}

Result<void> ConnectWithin(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(LastSocketErrorText());
  u_long nonBlocking = 1;
  int err = 0;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    err = ::WSAGetLastError();
  } else if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A refused connection shows as an error event, not as writable.
      WSAPOLLFD p{s, POLLWRNORM, 0};
      if (left.count() > 0 && ::WSAPoll(&p, 1, static_cast<INT>(left.count())) == 1) {
        int len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = ::WSAGetLastError();
      } else {
        err = WSAETIMEDOUT;
      }
    }
  }
  ::closesocket(s);
  if (err == WSAETIMEDOUT) return Fail("i/o timeout");
  if (err != 0) {
    ::WSASetLastError(err);
    return Fail(LastSocketErrorText());
  }
  return {};
}

}  // namespace vinu::net
