// The Windows side of the platform layer.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/address.h"
#include "core/windows_text.h"
#include "home/platform.h"

namespace vinu::home::platform {
namespace {

// Winsock must be started once per process before the first socket.
bool startWinsock() {
  // A function-local static runs its initialiser once even when threads race here. A failure is
  // remembered too: later calls return false without trying again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Reads the calling thread's last Winsock error, so it must run before another Winsock call on
// that thread can replace the code.
std::string socketError(std::string_view hostPort) {
  return "listen " + std::string(hostPort) + ": " + windows::ErrorText(static_cast<unsigned long>(WSAGetLastError()));
}

}  // namespace

std::string ExecutableName(std::string_view base) { return std::string(base) + ".exe"; }

std::string ProgramDirectory() {
  std::wstring path(32768, L'\0');
  // On truncation the call returns the buffer size, not an error, so n >= path.size() counts as
  // failure and gives an empty string. On success n leaves out the terminating null, which makes
  // it the right length for resize.
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return std::filesystem::path(path).parent_path().string();
}

// The launcher's facilities come with the Windows launcher's own work; until
// then they say so instead of pretending.
namespace {
Error notYet(std::string_view what) { return Error(std::string(what) + " is not available on Windows in this build"); }
}  // namespace

Result<bool> HasDownloadMark(const std::string&) { return Fail(notYet("the downloaded-file mark")); }
Result<void> RemoveDownloadMark(const std::string&) { return Fail(notYet("the downloaded-file mark")); }

void ShowError(std::string_view title, std::string_view text) {
  // A string_view need not end in a null, so both lengths are passed through %.*s, which expects
  // them as int.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
               text.data());
}

// No question is shown and the answer is no, so whatever was asked counts as declined.
bool AskYesNo(std::string_view, std::string_view) { return false; }

std::string FindOnPath(std::string_view) { return {}; }

Result<programResult> RunHidden(const std::string&, const std::vector<std::string>&) {
  return Fail(notYet("starting a hidden program"));
}

void tcpListener::Close() {
  // Resetting to kNone after closing makes a second Close do nothing; otherwise it could close an
  // unrelated socket that had been given the same handle value.
  if (handle_ != kNone) ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = kNone;
}

Result<tcpListener> tcpListener::Open(std::string_view hostPort) {
  auto hp = net::SplitHostPort(hostPort);
  // A failed split leaves ip and port empty as well, so one test covers all malformed input, and
  // it does so before Winsock is started.
  auto ip = hp ? net::IpAddress::Parse(hp->host) : std::nullopt;
  auto port = hp ? net::ParsePort(hp->port) : std::nullopt;
  if (!ip || !port) return Fail("listen " + std::string(hostPort) + ": not an IP address and port");
  if (!startWinsock()) return Fail("listen " + std::string(hostPort) + ": winsock unavailable");

  // Large enough and aligned for either family. Zeroing it leaves the fields not set below, such
  // as the IPv6 scope and flow information, at 0.
  sockaddr_storage addr{};
  int len = 0;
  const int family = ip->Is4() ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    // The port goes in network byte order: 443 is stored as the bytes 01 BB. The address bytes are
    // copied without swapping.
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
  // The no-inherit flag keeps child processes from receiving the socket; an inherited copy would
  // hold the port after this process closed its own.
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(socketError(hostPort));
  tcpListener listener(static_cast<std::intptr_t>(s));
  // On Windows SO_REUSEADDR would let a second program bind the same port;
  // exclusive use is what holding a port is for.
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  // Windows makes IPv6 sockets IPv6-only by default. Clearing that for the unspecified address
  // lets [::] accept IPv4 clients as well, and it has to happen before bind. A specific IPv6
  // address keeps the default.
  if (family == AF_INET6 && ip->IsUnspecified()) {
    const DWORD off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  // listen runs only after bind succeeds. The error text is built before the local listener is
  // destroyed, so cleanup cannot replace the error code first.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, SOMAXCONN) != 0)
    return Fail(socketError(hostPort));
  return listener;
}

// Supervision on Windows (named mutex, job object, service control manager,
// icacls) comes with its own work; until then running an installation there
// says so.
Result<instanceLock> instanceLock::Acquire(std::string_view) { return Fail(notYet("the instance lock")); }
void instanceLock::Release() { handle_ = kNone; }

struct childProcess::state {};
Result<childProcess> childProcess::Start(const std::string&, const std::vector<std::string>&) {
  return Fail(notYet("starting a backend"));
}
// Start only fails on this platform, so it hands out no running child for these to act on; Wait
// returns at once.
std::string childProcess::Wait() const { return {}; }
void childProcess::Kill() const {}
std::int64_t childProcess::Id() const { return 0; }

Result<childGroup> childGroup::Create() { return Fail(notYet("the backend process group")); }
Result<void> childGroup::Add(const childProcess&) { return Fail(notYet("the backend process group")); }
void childGroup::Close() { members_.clear(); }

Result<std::unique_ptr<stopRequests>> stopRequests::Watch(std::function<void()>) {
  return Fail(notYet("the console interrupt"));
}

// Unlike its neighbours this succeeds, with the answer false, so asking the question is not itself
// an error.
Result<bool> RunningAsService() { return false; }
void NotifyService(std::string_view) {}

Result<void> ProtectStateDirectory(const std::string&) { return Fail(notYet("protecting a restored folder")); }

// Fills the caller's buffer and returns the byte count, line ending included: "abc\r\n" from a
// pipe gives 5. Reading stops at the newline, at a full buffer or at the end of input; empty input
// gives 0, and no null is appended.
Result<std::size_t> ReadSecretLine(std::span<char> buffer, std::string_view prompt) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so a pipe or redirected file gets neither a
  // prompt nor a mode change.
  const bool console = GetConsoleMode(in, &mode) != 0;
  if (console) {
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  std::size_t n = 0;
  DWORD failure = 0;
  // One byte per call, so that nothing after the newline is taken from a pipe.
  while (n < buffer.size()) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.data() + n, 1, &got, nullptr)) {
      failure = GetLastError();
      // A closed pipe is the end of the input.
      if (failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF) failure = 0;
      break;
    }
    if (got == 0) break;
    if (buffer[n++] == '\n') break;
  }
  // Runs before the failure check, so echo comes back after a read error too. The newline stands
  // in for the Enter key, which was not echoed.
  if (console) {
    SetConsoleMode(in, mode);
    std::fputs("\n", stderr);
  }
  if (failure != 0) return Fail("read standard input: error " + std::to_string(failure));
  return n;
}

}  // namespace vinu::home::platform
