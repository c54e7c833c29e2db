// What the supervisor needs from the operating system, in one place: the rest
// of vinu-home never includes an operating-system header. Each facility has a
// POSIX implementation (platform_posix.cpp) and a Windows one
// (platform_windows.cpp); a facility that has no Windows implementation yet
// fails there at run time with a one-line message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vinu::home::platform {

// A program's file name on this system: "vinu-messenger" here, with ".exe" on
// Windows.
std::string ExecutableName(std::string_view base);

// The folder of the running program's own executable, or empty when the
// system cannot tell.
std::string ProgramDirectory();

// The mark that a browser or an unpacker puts on files downloaded from the
// internet (the "Zone.Identifier" stream on Windows, the extended attribute
// "user.Zone.Identifier" here).
Result<bool> HasDownloadMark(const std::string& path);
Result<void> RemoveDownloadMark(const std::string& path);

// The operator's message box: an error with an OK button, and a yes/no
// question whose default is No. Here they go to standard error, and the
// question is asked only on a terminal (anything else answers No).
void ShowError(std::string_view title, std::string_view text);
bool AskYesNo(std::string_view title, std::string_view text);

// A program found on PATH, or empty.
std::string FindOnPath(std::string_view name);

// Runs a program with its window hidden, waits for it, and returns its exit
// status with its standard output and standard error together.
struct programResult {
  int exitStatus = 0;
  std::string output;
};
Result<programResult> RunHidden(const std::string& program, const std::vector<std::string>& args);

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
  // The same into an existing holder, which keeps nothing on failure.
  static Result<void> Open(std::string_view hostPort, tcpListener& into) {
    auto opened = Open(hostPort);
    if (!opened) return Fail(opened.error());
    into = std::move(*opened);
    return {};
  }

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
