#include "core/process_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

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

}  // namespace
}  // namespace vinu
