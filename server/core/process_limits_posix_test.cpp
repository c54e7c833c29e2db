#include "core/process_limits.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace vinu {
namespace {

TEST(ProcessLimits, RaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_GT(original.rlim_max, rlim_t{64});
  // From far below, from just below and from the hard limit itself (nothing to do).
  for (rlim_t soft : {rlim_t{64}, original.rlim_max - 1, original.rlim_max}) {
    rlimit lowered{soft, original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << soft;
    RaiseOpenFileLimit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max) << soft;
    EXPECT_EQ(now.rlim_max, original.rlim_max) << soft;
  }
  ::setrlimit(RLIMIT_NOFILE, &original);
}

// Only the calling thread gets the lower priority: the others keep theirs.
TEST(ProcessLimits, LowersOnlyTheCallingThreadsPriority) {
  const int mine = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  int lowered = 0, inThread = 0;
  std::thread([&] {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    inThread = ::getpriority(PRIO_PROCESS, tid);
    LowerThreadPriority(5);
    lowered = ::getpriority(PRIO_PROCESS, tid);
  }).join();
  EXPECT_EQ(lowered, std::min(inThread + 5, 19));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), mine);
}

// A thread held to one processor counts one; the thread that started it
// keeps its own set.
TEST(ProcessLimits, UsableProcessorsFollowTheThreadsSet) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(UsableProcessors(), static_cast<unsigned>(CPU_COUNT(&mine)));
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  unsigned inThread = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    inThread = UsableProcessors();
  }).join();
  EXPECT_EQ(inThread, 1u);
  EXPECT_EQ(UsableProcessors(), static_cast<unsigned>(CPU_COUNT(&mine)));
}

}  // namespace
}  // namespace vinu
