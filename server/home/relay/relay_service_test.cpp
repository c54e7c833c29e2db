// Start and Close on real sockets: the errors Start gives in their order, and
// the control port free again once the relay is closed.
#include "home/relay/relay.h"

#include <gtest/gtest.h>

namespace vinu::home::relay {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

Config LoopbackConfig(std::uint16_t controlPort) {
  return Config{"127.0.0.1:" + std::to_string(controlPort), "127.0.0.1", 45100, 45110, 4};
}

TEST(RelayService, StartRefusesInOrder) {
  Config bad = LoopbackConfig(45099);
  bad.MaxAllocations = 0;
  auto r = Start(bad, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid TURN relay port range/allocation limit");
  auto s = Start(LoopbackConfig(45099), kSecret.substr(0, 31));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "TURN secret is missing");
}

TEST(RelayService, ABusyControlPortIsASocketErrorAndCloseFreesIt) {
  auto first = Start(LoopbackConfig(45098), kSecret);
  ASSERT_TRUE(first) << first.error().text();
  auto second = Start(LoopbackConfig(45098), kSecret);
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().text().empty());
  EXPECT_EQ((*first)->Stats().allocations, 0u);
  (*first)->Close();
  (*first)->Close();
  auto third = Start(LoopbackConfig(45098), kSecret);
  EXPECT_TRUE(third) << third.error().text();
}

}  // namespace
}  // namespace vinu::home::relay
