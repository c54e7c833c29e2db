// What the supervisor needs from the operating system, in one place: the rest
// of vinu-home never includes an operating-system header. Each facility has a
// POSIX implementation (platform_posix.cpp) and a Windows one
// (platform_windows.cpp); a facility that has no Windows implementation yet
// fails there at run time with a one-line message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::home::platform {

// A program's file name on this system: "vinu-messenger" here, with ".exe" on
// Windows.
std::string ExecutableName(std::string_view base);

// The folder of the running program's own executable, or empty when the
// system cannot tell.
std::string ProgramDirectory();

// A bound, listening TCP socket that the supervisor holds so that no other
// program can take its port before the backend that owns it starts.
class tcpListener {
 public:
  tcpListener() = default;
  tcpListener(tcpListener&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  tcpListener& operator=(tcpListener&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  tcpListener(const tcpListener&) = delete;
  tcpListener& operator=(const tcpListener&) = delete;
  ~tcpListener() { Close(); }

  // Listens on host:port, host an IP literal. Errors carry the system's text.
  static Result<tcpListener> Open(std::string_view hostPort);

  bool IsOpen() const { return handle_ != kNone; }
  // Closing one already closed does nothing.
  void Close();
  // The socket, for a server that takes it over; this object no longer owns it.
  std::intptr_t Release() {
    const std::intptr_t h = handle_;
    handle_ = kNone;
    return h;
  }

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit tcpListener(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;
};

}  // namespace vinu::home::platform
