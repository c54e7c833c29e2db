// Start and Close on real sockets: the errors Start gives in their order, and
// the control port free again once the relay is closed.
#include "home/relay/relay.h"

#include <gtest/gtest.h>

namespace vinu::home::relay {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// Fixed ports below the ephemeral ranges (Linux from 32768, Windows from
// 49152), where another test's outgoing socket cannot be holding them.
Config LoopbackConfig(std::uint16_t controlPort) {
  return Config{"127.0.0.1:" + std::to_string(controlPort), "127.0.0.1", 29100, 29110, 4};
}

TEST(RelayService, StartRefusesInOrder) {
  Config bad = LoopbackConfig(29099);
  bad.MaxAllocations = 0;
  auto r = Start(bad, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid TURN relay port range/allocation limit");
  auto s = Start(LoopbackConfig(29099), kSecret.substr(0, 31));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "TURN secret is missing");
}

TEST(RelayService, ABusyControlPortIsASocketErrorAndCloseFreesIt) {
  auto first = Start(LoopbackConfig(29098), kSecret);
  ASSERT_TRUE(first) << first.error().text();
  auto second = Start(LoopbackConfig(29098), kSecret);
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().text().empty());
  EXPECT_EQ((*first)->Stats().allocations, 0u);
  (*first)->Close();
  (*first)->Close();
  auto third = Start(LoopbackConfig(29098), kSecret);
  EXPECT_TRUE(third) << third.error().text();
}

}  // namespace
}  // namespace vinu::home::relay
