#include "core/process_limits.h"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vinu {

void RaiseOpenFileLimit() {
#ifdef _WIN32
  // Windows counts sockets against no per-process limit of this kind.
#else
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
#endif
}

void LowerThreadPriority(int steps) {
#ifdef _WIN32
  ::SetThreadPriority(::GetCurrentThread(), steps > 0 ? THREAD_PRIORITY_BELOW_NORMAL : THREAD_PRIORITY_NORMAL);
#else
  // On Linux a thread has a nice value of its own, set through its thread id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) ::setpriority(PRIO_PROCESS, tid, now + steps);
#endif
}

}  // namespace vinu
