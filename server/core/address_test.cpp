/*
 * Table-driven checks of the address parsers and of the class predicates on IpAddress. A row pairs
 * a text with its expected outcome, and one loop per table streams the input text into most
 * failure messages so that a broken row can be found. Parse results are unwrapped only after their
 * presence is checked or where the literal is known to be valid. A new case needs only a new row.
 */
#include "core/address.h"

#include <gtest/gtest.h>

namespace vinu::net {
namespace {

// On rows with ok false the host and port columns are placeholders; the loop does not compare
// them.
TEST(SplitHostPort, HandlesBracketsAndErrors) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  } cases[] = {
      {"example.org:443", true, "example.org", "443"},
      {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
      {"[::1]:443", true, "::1", "443"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {":8080", true, "", "8080"},
      {"host:", true, "host", ""},
      {"[]:1", true, "", "1"},
      {"host", false, "", ""},
      {"::1:443", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]443", false, "", ""},
      {"[::1]:443:1", false, "", ""},
      {"[::1:443", false, "", ""},
      {"ho[st:1", false, "", ""},
      {"ho]st:1", false, "", ""},
      {"[a]]:1", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // ASSERT rather than EXPECT: a mismatch ends the test here, before r-> could read a result
    // that holds an error.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
  EXPECT_EQ(ParsePort("65535"), 65535);
  // 65536 is one past the largest port, and 8o starts with a valid digit, so a parser that stopped
  // at the first bad character would wrongly accept it.
  for (std::string_view bad : {"", "65536", "-1", "+1", "8o", "123456"}) EXPECT_FALSE(ParsePort(bad)) << bad;
}

TEST(IpAddress, ParsesLiterals) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view text;
    bool is4;
  } cases[] = {
      {"1.2.3.4", true, "1.2.3.4", true},
      {"255.255.255.255", true, "255.255.255.255", true},
      {"::ffff:1.2.3.4", true, "1.2.3.4", true},
      {"::1", true, "::1", false},
      {"2001:DB8::1", true, "2001:db8::1", false},
      {"1.2.3", false, "", false},
      {"1.2.3.4.5", false, "", false},
      {"256.1.1.1", false, "", false},
      {"01.2.3.4", false, "", false},
      {"1.2.3.4 ", false, "", false},
      {"fe80::1%eth0", false, "", false},
      {"[::1]", false, "", false},
      {"example.org", false, "", false},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::Parse(c.in);
    ASSERT_EQ(ip.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(ip->ToString(), c.text);
      EXPECT_EQ(ip->Is4(), c.is4) << c.in;
    }
  }
}

TEST(IpAddress, Classifies) {
  constexpr unsigned Unspec = 1, Loop = 2, Multi = 4, LinkLocal = 8, Private = 16, Global = 32, Broadcast = 64,
                     Special = 128, LinkLocalMulti = 256;
  struct Case {
    std::string_view in;
    unsigned classes;
  } cases[] = {
      {"0.0.0.0", Unspec},
      {"::", Unspec},
      {"127.0.0.1", Loop},
      {"127.255.0.9", Loop},
      {"::1", Loop},
      {"::ffff:127.0.0.1", Loop},
      {"224.0.0.1", Multi | LinkLocalMulti},
      {"239.1.1.1", Multi},
      {"ff02::1", Multi | LinkLocalMulti},
      {"169.254.1.1", LinkLocal},
      {"fe80::1", LinkLocal},
      {"10.1.2.3", Private | Global},
      {"172.16.0.1", Private | Global},
      {"172.32.0.1", Global},
      {"192.168.1.1", Private | Global},
      {"fd00::1", Private | Global},
      {"255.255.255.255", Broadcast | Special},
      {"100.64.0.1", Special | Global},
      {"100.128.0.1", Global},
      {"192.0.0.5", Special | Global},
      {"192.0.2.1", Special | Global},
      {"198.18.0.1", Special | Global},
      {"198.19.255.255", Special | Global},
      {"198.20.0.1", Global},
      {"198.51.100.7", Special | Global},
      {"203.0.113.9", Special | Global},
      {"240.0.0.1", Special | Global},
      {"8.8.8.8", Global},
      {"2001:db8::1", Global},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::Parse(c.in).value();
    // Comparing the whole mask catches a class reported in error as well as one that is missing. A
    // new predicate needs its own bit here and in the rows it applies to.
    unsigned got = (ip.IsUnspecified() ? Unspec : 0) | (ip.IsLoopback() ? Loop : 0) | (ip.IsMulticast() ? Multi : 0) |
                   (ip.IsLinkLocalUnicast() ? LinkLocal : 0) | (ip.IsPrivate() ? Private : 0) |
                   (ip.IsGlobalUnicast() ? Global : 0) | (ip.IsLimitedBroadcast() ? Broadcast : 0) |
                   (ip.IsSpecialPurpose4() ? Special : 0) | (ip.IsLinkLocalMulticast() ? LinkLocalMulti : 0);
    EXPECT_EQ(got, c.classes) << c.in;
  }
  // This predicate has no bit in the mask above, so it is checked by itself.
  EXPECT_TRUE(IpAddress::Parse("ff01::1")->IsInterfaceLocalMulticast());
}

}  // namespace
}  // namespace vinu::net
