#include "core/probe.h"

#include <gtest/gtest.h>

#include "core/sockets.h"

namespace vinu::net {
namespace {

TEST(Probe, ConnectsOnlyToListeningPorts) {
  ASSERT_TRUE(StartSockets());
  const auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  EXPECT_TRUE(ProbeTcp(LocalDialAddress(" :" + port + "\n"), std::chrono::seconds(2)));
  EXPECT_TRUE(ProbeTcp("localhost:" + port, std::chrono::seconds(2)));
  CloseSocket(static_cast<NativeSocket>(fd));
  EXPECT_FALSE(ProbeTcp("127.0.0.1:" + port, std::chrono::seconds(2)));
  // The reason names the address and carries the system's words.
  auto refused = DialTcp("127.0.0.1:" + port, std::chrono::seconds(2));
  ASSERT_FALSE(refused);
  const std::string lead = "dial tcp 127.0.0.1:" + port + ": ";
  EXPECT_TRUE(refused.error().text().starts_with(lead)) << refused.error().text();
  EXPECT_GT(refused.error().text().size(), lead.size());
  EXPECT_EQ(DialTcp("no-port", std::chrono::seconds(2)).error().text(), "address no-port: missing port");
  EXPECT_FALSE(ProbeTcp("no-port", std::chrono::seconds(2)));
  EXPECT_EQ(LocalDialAddress(":8081"), "127.0.0.1:8081");
  EXPECT_EQ(LocalDialAddress("10.0.0.1:1"), "10.0.0.1:1");
}

}  // namespace
}  // namespace vinu::net
