/*
 * Checks the limits Validate puts on a relay configuration, the address rules of PublicPeer, and
 * how RelayPorts hands out ports and screens peers. The port tests run against a fake UDP host:
 * its busy set makes chosen ports fail to open, and its sent list shows where a datagram really
 * went after the address rewrite. Most expectations follow from a four-port range, 50000 to 50003,
 * filled from the bottom.
 */
#include "home/relay/relay_ports.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "home/relay/testing/fake_udp.h"

namespace vinu::home::relay {
namespace {

// Dereferences both optionals unchecked, so the text must be a valid IPv4 literal.
std::uint32_t Ip(std::string_view text) { return *Ipv4Of(*net::IpAddress::Parse(text)); }

Config TestConfig(std::int64_t minPort, std::int64_t maxPort, std::int64_t maxAllocations) {
  return Config{"127.0.0.1:3478", "203.0.113.7", minPort, maxPort, maxAllocations};
}

TEST(RelayConfig, ValidateEdges) {
  struct Row {
    Config cfg;
    const char* error;  // nullptr: accepted
  };
  const char* kAddr = "invalid TURN listen/public IPv4";
  const char* kRange = "invalid TURN relay port range/allocation limit";
  // Rows mostly come in pairs on either side of a limit. The range 50000 to 50010 holds 11 ports,
  // so 11 allocations pass and 12 do not; a control port of 50005 lies inside that range and 50011
  // just past it.
  const Row rows[] = {
      {{"0.0.0.0:3478", "198.51.100.4", 50000, 51000, 256}, nullptr},  // 1001 ports
      {{"0.0.0.0:3478", "198.51.100.4", 50000, 51001, 256}, kRange},   // 1002 ports
      {{"0.0.0.0:3478", "198.51.100.4", 1023, 1100, 4}, kRange},
      {{"0.0.0.0:3478", "198.51.100.4", 1024, 1100, 4}, nullptr},
      {{"0.0.0.0:3478", "198.51.100.4", 50000, 50010, 257}, kRange},
      {{"0.0.0.0:3478", "198.51.100.4", 50000, 50010, 0}, kRange},
      {{"0.0.0.0:3478", "198.51.100.4", 50000, 50010, 12}, kRange},  // more than the ports
      {{"0.0.0.0:3478", "198.51.100.4", 50000, 50010, 11}, nullptr},
      {{"0.0.0.0:50005", "198.51.100.4", 50000, 50010, 4}, kRange},  // control port inside
      {{"0.0.0.0:50011", "198.51.100.4", 50000, 50010, 4}, nullptr},
      {{"0.0.0.0:3478", "192.168.1.10", 50000, 50010, 4}, nullptr},  // private public IP accepted
      {{"0.0.0.0:3478", "::ffff:198.51.100.4", 50000, 50010, 4}, nullptr},
      {{"0.0.0.0:3478", "0.0.0.0", 50000, 50010, 4}, kAddr},
      {{"0.0.0.0:3478", "224.0.0.1", 50000, 50010, 4}, kAddr},
      {{"0.0.0.0:3478", "2001:db8::1", 50000, 50010, 4}, kAddr},
      {{"host:3478", "198.51.100.4", 50000, 50010, 4}, kAddr},
      {{"0.0.0.0:0", "198.51.100.4", 50000, 50010, 4}, kAddr},
      {{"0.0.0.0", "198.51.100.4", 50000, 50010, 4}, kAddr},
  };
  for (const auto& row : rows) {
    auto r = Validate(row.cfg);
    if (row.error == nullptr) {
      // The streamed text is evaluated only on failure, so error() is not called on a successful
      // result.
      EXPECT_TRUE(r) << row.cfg.Listen << " " << row.cfg.PublicIP << " " << r.error().text();
    } else {
      ASSERT_FALSE(r) << row.cfg.Listen << " " << row.cfg.PublicIP << " " << row.cfg.MinPort;
      EXPECT_EQ(r.error().text(), row.error);
    }
  }
}

TEST(RelayPorts, PublicPeerTable) {
  struct Row {
    const char* ip;
    bool allowed;
  };
  const Row rows[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},           {"2001:4860::8888", true},
      {"0.0.0.0", false},         {"127.0.0.1", false},        {"127.255.0.9", false},
      {"10.1.2.3", false},        {"172.16.0.1", false},       {"172.31.255.254", false},
      {"172.32.0.1", true},       {"192.168.1.10", false},     {"169.254.1.1", false},
      {"100.64.0.1", false},      {"100.127.255.254", false},  {"100.128.0.1", true},
      {"192.0.0.8", false},       {"192.0.2.1", false},        {"198.18.0.1", false},
      {"198.19.255.1", false},    {"198.51.100.9", false},     {"203.0.113.9", false},
      {"224.0.0.1", false},       {"239.255.255.250", false},  {"255.255.255.255", false},
      {"240.0.0.1", false},       {"::1", false},              {"fc00::1", false},
      {"fe80::1", false},         {"::", false},               {"ff02::1", false},
  };
  for (const auto& row : rows) EXPECT_EQ(PublicPeer(net::IpAddress::Parse(row.ip)), row.allowed) << row.ip;
  // An empty optional is what unparsable text turns into, and it must be refused rather than
  // dereferenced.
  EXPECT_FALSE(PublicPeer(std::optional<net::IpAddress>()));
  EXPECT_TRUE(PublicPeer(Ip("8.8.4.4")));
  EXPECT_FALSE(PublicPeer(Ip("10.0.0.1")));
}

TEST(RelayPorts, CapacityAndLowestFreePortReuse) {
  testing::FakeUdpHost host;
  // The limit of 2 is below the 4 ports, so the third request fails on capacity while ports are
  // still free.
  RelayPorts ports(TestConfig(50000, 50003, 2), host.Opener());
  auto a = ports.Allocate();
  auto b = ports.Allocate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Port(), 50000);
  EXPECT_EQ((*b)->Port(), 50001);
  auto c = ports.Allocate();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "TURN allocation capacity");
  EXPECT_TRUE((*a)->Close());
  EXPECT_TRUE((*a)->Close());  // a second close does nothing
  // One, not zero: the repeated close must not lower the count a second time.
  EXPECT_EQ(ports.OpenCount(), 1u);
  auto d = ports.Allocate();
  ASSERT_TRUE(d);
  // The search starts from the bottom again, so the port just released is preferred over the
  // untouched 50002.
  EXPECT_EQ((*d)->Port(), 50000);
  EXPECT_EQ(host.closed, 1);
}

TEST(RelayPorts, BusyPortsAreSkippedAndAFullRangeSaysSo) {
  testing::FakeUdpHost host;
  // Only 50001 and 50003 can open. With a limit of 4 the third request passes the capacity check
  // and then runs out of ports, which gives the other error text.
  host.busy = {50000, 50002};
  RelayPorts ports(TestConfig(50000, 50003, 4), host.Opener());
  auto a = ports.Allocate();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Port(), 50001);
  auto b = ports.Allocate();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Port(), 50003);
  auto c = ports.Allocate();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "no free TURN relay port");
  // Ports that failed to open take up no capacity.
  EXPECT_EQ(ports.OpenCount(), 2u);
}

TEST(RelayPorts, EvenPortWhenAsked) {
  testing::FakeUdpHost host;
  host.busy = {50000};
  RelayPorts ports(TestConfig(50000, 50003, 4), host.Opener());
  // 50000 is busy and 50001 is odd, which leaves 50002.
  auto a = ports.Allocate(true);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Port(), 50002);
}

TEST(RelayPorts, PeerTestAndHairpinRewrites) {
  testing::FakeUdpHost host;
  RelayPorts ports(TestConfig(50000, 50003, 4), host.Opener());
  auto a = ports.Allocate();
  auto b = ports.Allocate();
  ASSERT_TRUE(a && b);
  const std::uint32_t publicIp = Ip("203.0.113.7");
  // Another allocation under the public address: allowed, and sent over loopback.
  ASSERT_TRUE((*a)->WriteTo(Endpoint{publicIp, 50001}, AsBytes("x")));
  ASSERT_EQ(host.sent.size(), 1u);
  // The sender is the allocation's own relay port, which the receiving side needs in order to
  // recognise it.
  EXPECT_EQ(host.sent[0].from, 50000);
  EXPECT_EQ(host.sent[0].to, (Endpoint{Ip("127.0.0.1"), 50001}));
  // The public address on a port that is no open relay port: denied.
  for (std::uint16_t port : {std::uint16_t{50002}, std::uint16_t{3478}, std::uint16_t{22}}) {
    auto r = (*a)->WriteTo(Endpoint{publicIp, port}, AsBytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "TURN peer denied");
  }
  for (const char* ip : {"10.1.2.3", "100.64.0.1", "203.0.113.9", "127.0.0.1"}) {
    auto r = (*a)->WriteTo(Endpoint{Ip(ip), 9}, AsBytes("x"));
    ASSERT_FALSE(r) << ip;
    EXPECT_EQ(r.error().text(), "TURN peer denied");
  }
  ASSERT_TRUE((*a)->WriteTo(Endpoint{Ip("8.8.8.8"), 53}, AsBytes("x")));
  // Still only two: none of the seven refused writes reached the socket.
  EXPECT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[1].to, (Endpoint{Ip("8.8.8.8"), 53}));
  // Arriving from our own relay port over loopback: shown under the public address.
  EXPECT_EQ((*b)->ReadFrom(Endpoint{Ip("127.0.0.1"), 50000}), (Endpoint{publicIp, 50000}));
  // 50003 is not allocated, so a local program sending from it is not presented as a relay peer.
  EXPECT_EQ((*b)->ReadFrom(Endpoint{Ip("127.0.0.1"), 50003}), (Endpoint{Ip("127.0.0.1"), 50003}));
  // A matching port number is not enough; the address must be the local one too.
  EXPECT_EQ((*b)->ReadFrom(Endpoint{Ip("8.8.8.8"), 50000}), (Endpoint{Ip("8.8.8.8"), 50000}));
  // Permissions: the public address itself or public peers.
  EXPECT_TRUE(ports.PermissionAllowed(publicIp));
  EXPECT_TRUE(ports.PermissionAllowed(Ip("8.8.8.8")));
  // Permissions carry no port, so the public address passes above whatever is open; the port is
  // checked on each write.
  EXPECT_FALSE(ports.PermissionAllowed(Ip("192.168.0.1")));
  // After close the port is no longer a peer.
  ASSERT_TRUE((*b)->Close());
  EXPECT_FALSE((*a)->WriteTo(Endpoint{publicIp, 50001}, AsBytes("x")));
}

TEST(RelayPorts, UnspecifiedListenHostReachesAllocationsOverLoopback) {
  testing::FakeUdpHost host;
  // Nothing is allocated here, since the local address is worked out in the constructor from the
  // listen host alone.
  RelayPorts ports(Config{"0.0.0.0:3478", "192.168.1.10", 50000, 50003, 4}, host.Opener());
  EXPECT_EQ(ports.LocalIp(), Ip("127.0.0.1"));
  RelayPorts bound(Config{"10.0.0.5:3478", "198.51.100.4", 50000, 50003, 4}, host.Opener());
  EXPECT_EQ(bound.LocalIp(), Ip("10.0.0.5"));
}

}  // namespace
}  // namespace vinu::home::relay
