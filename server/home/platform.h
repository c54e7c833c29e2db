// What the supervisor needs from the operating system, in one place: the rest
// of vinu-home never includes an operating-system header. Each facility has a
// POSIX implementation (platform_posix.cpp) and a Windows one
// (platform_windows.cpp); a facility that has no Windows implementation yet
// fails there at run time with a one-line message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// Reads one line of standard input into buffer: up to and including its
// "\n", or until the buffer is full or the input ends; returns the bytes read.
// On a terminal the prompt goes to standard error first and what is typed is
// not shown. Nothing is read ahead, so no copy of the line stays behind in a
// library's buffer.
Result<std::size_t> ReadSecretLine(std::span<char> buffer, std::string_view prompt);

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

// ---- Supervision ----

// Held while this process serves one data folder. Another process asking for
// the same name is refused until the holder releases it or ends, however it
// ends (an abstract Unix socket here, a named mutex on Windows).
class instanceLock {
 public:
  instanceLock() = default;
  instanceLock(instanceLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  instanceLock& operator=(instanceLock&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }
  instanceLock(const instanceLock&) = delete;
  instanceLock& operator=(const instanceLock&) = delete;
  ~instanceLock() { Release(); }

  // Fails when the name is held already or the system refuses.
  static Result<instanceLock> Acquire(std::string_view name);
  bool Held() const { return handle_ != kNone; }
  // Releasing twice does nothing.
  void Release();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit instanceLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;
};

// A backend program started by the supervisor: no arguments, exactly the
// environment given (NAME=value), no standard input, its output discarded.
// It is ended by the system when the supervisor ends, however that happens.
// Copies share the process; Wait and Kill may run on different threads.
class childProcess {
 public:
  static Result<childProcess> Start(const std::string& program, const std::vector<std::string>& environment);
  // Blocks until the process has ended; says how ("exit status 3").
  std::string Wait() const;
  // Ends the process at once; harmless once it has ended.
  void Kill() const;
  std::int64_t Id() const;

  struct state;

 private:
  explicit childProcess(std::shared_ptr<state> s) : state_(std::move(s)) {}
  std::shared_ptr<state> state_;
};

// The processes that must never outlive the supervisor (a job object with
// kill-on-close on Windows, process groups here). Close ends them all.
class childGroup {
 public:
  static Result<childGroup> Create();
  Result<void> Add(const childProcess& process);
  void Close();

 private:
  std::vector<childProcess> members_;
  bool open_ = false;
};

// Turns the console interrupt and the termination request (Ctrl+C, SIGINT,
// SIGTERM; a service stop comes the same way under systemd) into a call of
// onStop on a thread of its own, instead of ending the process. Create it
// before any other thread starts so that every thread leaves the signals to
// it. Destroying it stops watching.
class stopRequests {
 public:
  virtual ~stopRequests() = default;
  static Result<std::unique_ptr<stopRequests>> Watch(std::function<void()> onStop);
};

// Whether a service manager started this process and waits for its reports
// (systemd's notification socket here; the service control manager on
// Windows).
Result<bool> RunningAsService();
// One status report to the service manager ("READY=1", "STOPPING=1",
// "EXTEND_TIMEOUT_USEC=..."); nothing when no manager listens. Failures are
// not the caller's concern: the manager's own timeouts cover a lost report.
void NotifyService(std::string_view state);

// Restricts a restored state folder to the user running this process (and the
// system account on Windows): folders 0700 and files 0600 here, recursively;
// symbolic links are left alone and never followed.
Result<void> ProtectStateDirectory(const std::string& directory);

}  // namespace vinu::home::platform
