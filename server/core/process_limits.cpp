#include "core/process_limits.h"

#ifndef _WIN32
#include <sys/resource.h>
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

}  // namespace vinu
