// The POSIX side of the supervisor's platform facilities: the instance lock,
// backend processes that die with the supervisor, stop requests as signals,
// and systemd's notification socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "home/platform.h"

namespace vinu::home::platform {
namespace {

std::string systemText(int err) { return std::strerror(err); }

// An abstract Unix socket address: the name lives in the kernel only, so no
// file is left behind and the name is freed when its last holder ends.
Result<std::pair<sockaddr_un, socklen_t>> abstractAddress(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path) return Fail("instance lock name too long");
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

}  // namespace

Result<instanceLock> instanceLock::Acquire(std::string_view name) {
  auto addr = abstractAddress(name);
  if (!addr) return Fail(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(systemText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(err == EADDRINUSE ? std::string("held by another process") : systemText(err));
  }
  return instanceLock(fd);
}

void instanceLock::Release() {
  if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

struct childProcess::state {
  pid_t pid = 0;
  std::mutex mu;
  bool reaped = false;
  std::string exit;
};

Result<childProcess> childProcess::Start(const std::string& program, const std::vector<std::string>& environment) {
  // Everything the child touches is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return Fail("/dev/null: " + systemText(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(devNull);
    return Fail(systemText(err));
  }
  sigset_t none;
  sigemptyset(&none);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own, so that ending it reaches whatever it started too.
    ::setpgid(0, 0);
    // Killed by the kernel when the thread that started it ends (the
    // supervisor's main thread), even when the supervisor is killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    const int err = errno;
    [[maybe_unused]] auto written = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int forkErr = errno;
  ::close(devNull);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(systemText(forkErr));
  }
  // The report pipe closes at exec; anything read from it is exec's error.
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof execErr) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(systemText(execErr));
  }
  auto s = std::make_shared<state>();
  s->pid = pid;
  return childProcess(std::move(s));
}

std::string childProcess::Wait() const {
  // Waiting without reaping first: the process id stays reserved until Kill
  // can no longer reach it, so a Kill on another thread never hits a process
  // that took over the number.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) {
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    state_->reaped = true;
    if (WIFEXITED(status)) {
      state_->exit = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      state_->exit = std::string("signal: ") + ::strsignal(WTERMSIG(status));
    } else {
      state_->exit = "ended";
    }
  }
  return state_->exit;
}

void childProcess::Kill() const {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return;
  ::kill(-state_->pid, SIGKILL);
  ::kill(state_->pid, SIGKILL);
}

std::int64_t childProcess::Id() const { return state_->pid; }

Result<childGroup> childGroup::Create() {
  childGroup group;
  group.open_ = true;
  return group;
}

Result<void> childGroup::Add(const childProcess& process) {
  if (!open_) return Fail("process group is closed");
  members_.push_back(process);
  return {};
}

void childGroup::Close() {
  for (const auto& p : members_) p.Kill();
  members_.clear();
  open_ = false;
}

namespace {

class signalWatcher final : public stopRequests {
 public:
  signalWatcher(int signals, int wake, std::function<void()> onStop)
      : signals_(signals), wake_(wake), thread_([this, fn = std::move(onStop)] { run(fn); }) {}

  ~signalWatcher() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(signals_);
    ::close(wake_);
  }

 private:
  void run(const std::function<void()>& onStop) {
    for (;;) {
      pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signals_, &info, sizeof info) == sizeof info) onStop();
    }
  }

  int signals_;
  int wake_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<stopRequests>> stopRequests::Watch(std::function<void()> onStop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked in this thread and so in every thread started after it; the
  // signals then wait in the descriptor for the watcher.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) return Fail(systemText(err));
  const int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) return Fail(systemText(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(signals);
    return Fail(systemText(err));
  }
  return std::unique_ptr<stopRequests>(new signalWatcher(signals, wake, std::move(onStop)));
}

Result<bool> RunningAsService() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void NotifyService(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  // "@name" is an abstract socket.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

Result<void> ProtectStateDirectory(const std::string& directory) {
  namespace fs = std::filesystem;
  auto protect = [](const fs::path& p, const fs::file_status& status) -> Result<void> {
    mode_t mode;
    if (fs::is_directory(status)) {
      mode = 0700;
    } else if (fs::is_regular_file(status)) {
      mode = 0600;
    } else {
      return {};  // links are never followed; nothing else belongs here
    }
    if (::chmod(p.c_str(), mode) != 0) return Fail(p.string() + ": " + systemText(errno));
    return {};
  };
  std::error_code ec;
  const auto top = fs::symlink_status(directory, ec);
  if (ec) return Fail(directory + ": " + ec.message());
  if (!fs::is_directory(top)) return Fail(directory + ": not a directory");
  if (auto done = protect(directory, top); !done) return done;
  for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (auto done = protect(it->path(), status); !done) return done;
  }
  if (ec) return Fail(directory + ": " + ec.message());
  return {};
}

}  // namespace vinu::home::platform
