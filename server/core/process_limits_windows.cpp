#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <thread>

#include "core/process_limits.h"

namespace vinu {

void RaiseOpenFileLimit() {
  // Sockets and file handles count against no per-process limit that a
  // program could raise (there is no setrlimit). The C runtime's own table of
  // stdio streams is the one small limit (512); it is raised to the most
  // msvcrt allows (2048) for the few places that use FILE*.
  ::_setmaxstdio(2048);
}

void LowerThreadPriority(int steps) {
  ::SetThreadPriority(::GetCurrentThread(), steps > 0 ? THREAD_PRIORITY_BELOW_NORMAL : THREAD_PRIORITY_NORMAL);
}

unsigned UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vinu
