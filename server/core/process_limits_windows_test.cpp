#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "core/process_limits.h"

namespace vinu {
namespace {

// Windows has no per-process limit of open handles to raise; the C runtime's
// table of stdio streams is the limit there is.
TEST(ProcessLimits, RaisesTheStdioStreamLimit) {
  ASSERT_NE(::_setmaxstdio(512), -1);
  RaiseOpenFileLimit();
  EXPECT_EQ(::_getmaxstdio(), 2048);
}

// Only the calling thread gets the lower priority: the others keep theirs.
TEST(ProcessLimits, LowersOnlyTheCallingThreadsPriority) {
  const int mine = ::GetThreadPriority(::GetCurrentThread());
  int lowered = 0, inThread = 0;
  std::thread([&] {
    inThread = ::GetThreadPriority(::GetCurrentThread());
    LowerThreadPriority(5);
    lowered = ::GetThreadPriority(::GetCurrentThread());
  }).join();
  EXPECT_EQ(inThread, THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(lowered, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), mine);
}

}  // namespace
}  // namespace vinu
