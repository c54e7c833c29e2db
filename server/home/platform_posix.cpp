// The POSIX side of the platform layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/address.h"
#include "home/platform.h"

namespace vinu::home::platform {

std::string ExecutableName(std::string_view base) { return std::string(base); }

// Resolves the kernel's link to the running executable, so the result does not depend on the
// working directory or on how the program was called: /opt/app/bin/tool gives /opt/app/bin. The
// error_code form keeps a failure from throwing.
std::string ProgramDirectory() {
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

namespace {
constexpr const char* kZoneAttribute = "user.Zone.Identifier";
}  // namespace

Result<bool> HasDownloadMark(const std::string& path) {
  // A size of 0 asks for the attribute's length without copying it. An empty attribute has length
  // 0 and still counts as a mark.
  if (::getxattr(path.c_str(), kZoneAttribute, nullptr, 0) >= 0) return true;
  // ENODATA means the file has no such attribute, ENOTSUP that its file system keeps none; either
  // way there is no mark.
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return Fail(path + ": " + std::strerror(errno));
}

// A mark that is already gone counts as success, so removing it twice is harmless.
Result<void> RemoveDownloadMark(const std::string& path) {
  if (::removexattr(path.c_str(), kZoneAttribute) == 0 || errno == ENODATA) return {};
  return Fail(std::strerror(errno));
}

void ShowError(std::string_view title, std::string_view text) {
  std::cerr << title << ": " << text << "\n";
  std::cerr.flush();
}

bool AskYesNo(std::string_view title, std::string_view text) {
  if (!::isatty(STDIN_FILENO)) return false;
  std::cerr << title << ": " << text << "\n[y/N] ";
  std::cerr.flush();
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  // Anything else is a No, including an empty line and "Yes" with a capital.
  return answer == "y" || answer == "Y" || answer == "yes";
}

// Tries the folders in PATH order and returns the first match. With "/a::/b" it tries /a and then
// /b; the empty entry, which by convention means the current folder, is skipped.
std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    // On a folder, X_OK means permission to enter it, so a folder of the same name has to be ruled
    // out separately.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return {};
}

// The program must be given as a path, such as FindOnPath returns, because posix_spawn does not
// search PATH. A program that cannot be started is an error; one that runs and fails is a result
// with a nonzero status.
Result<programResult> RunHidden(const std::string& program, const std::vector<std::string>& args) {
  int pipeFds[2];
  // Close-on-exec keeps the two original descriptors out of the child; the copies made by dup2
  // below do not inherit the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next, before reading. While it stayed open, the read loop
  // would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return Fail("start " + program + ": " + std::strerror(spawned));
  }
  programResult result;
  char buf[4096];
  // The output is drained before waiting for the child. The other way round, a child that filled
  // the pipe would block in its write while the parent waited for it to exit.
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as shells do it: SIGKILL, number 9, becomes 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void tcpListener::Close() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  // Forgetting the handle makes a second Close, or the destructor after it, do nothing; the number
  // may belong to another descriptor by then.
  handle_ = kNone;
}

Result<tcpListener> tcpListener::Open(std::string_view hostPort) {
  auto hp = net::SplitHostPort(hostPort);
  auto ip = hp ? net::IpAddress::Parse(hp->host) : std::nullopt;
  auto port = hp ? net::ParsePort(hp->port) : std::nullopt;
  if (!ip || !port) return Fail("listen " + std::string(hostPort) + ": not an IP address and port");

  // Large enough for either family, and zeroed so that fields not set below, such as the IPv6
  // scope, are 0.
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
  // From here the object owns the socket, so the error return below closes it. The error text is
  // built before that happens, while errno still holds the reason.
  tcpListener listener(fd);
  const int on = 1;
  // Lets a restarted supervisor take its ports back while old connections
  // linger in TIME_WAIT; two live listeners on one port are still refused.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The system's default for IPV6_V6ONLY can be either, so it is set explicitly.
  if (family == AF_INET6 && ip->IsUnspecified()) {
    const int off = 0;  // "[::]" means every address, IPv4 included
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0)
    return Fail("listen " + std::string(hostPort) + ": " + std::strerror(errno));
  return listener;
}

Result<std::size_t> ReadSecretLine(std::span<char> buffer, std::string_view prompt) {
  // Echo is off while the line is typed, and back on however the read ends.
  struct termios saved {};
  // Standard input whose settings cannot be read is treated as no terminal, since there would be
  // nothing to restore.
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    std::cerr << prompt << std::flush;
    struct termios quiet = saved;
    // Just the echo goes; line editing stays, so backspace still works while typing.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::size_t n = 0;
  int failure = 0;
  // Reads a byte at a time, so whatever follows the newline stays in the input for the next
  // reader. "abc\n" returns 4; a line that fills the buffer returns its size, with the rest
  // unread.
  while (n < buffer.size()) {
    const ssize_t got = ::read(STDIN_FILENO, buffer.data() + n, 1);
    if (got < 0 && errno == EINTR) continue;
    // Kept in a variable because restoring the terminal below may change errno.
    if (got < 0) failure = errno;
    if (got <= 0) break;
    if (buffer[n++] == '\n') break;
  }
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n" << std::flush;  // the Enter that was not echoed
  }
  if (failure != 0) return Fail(std::string("read standard input: ") + std::strerror(failure));
  return n;
}

}  // namespace vinu::home::platform
