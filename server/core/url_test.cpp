#include "core/url.h"

#include <gtest/gtest.h>

namespace vinu::net {
namespace {

TEST(ParseUrl, SplitsComponents) {
  auto u = ParseUrl("HTTPS://user:p%40ss@[2001:db8::1]:8443/a%20b/c?x=1&y=%zz#frag%21");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "[2001:db8::1]:8443");
  EXPECT_EQ(u->Hostname(), "2001:db8::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->rawPath, "/a%20b/c");
  EXPECT_EQ(u->rawQuery, "x=1&y=%zz");
  EXPECT_EQ(u->fragment, "frag!");
  EXPECT_TRUE(u->hasFragment);

  struct Case {
    std::string_view in;
    std::string_view scheme, host, hostname, port, path;
    bool userInfo;
  } cases[] = {
      {"https://203.0.113.5", "https", "203.0.113.5", "203.0.113.5", "", "", false},
      {"https://203.0.113.5:8443/", "https", "203.0.113.5:8443", "203.0.113.5", "8443", "/", false},
      {"http://example.org:/x", "http", "example.org:", "example.org", "", "/x", false},
      {"https://@h/", "https", "h", "h", "", "/", true},
      {"/relative/path", "", "", "", "", "/relative/path", false},
      {"https://[::1]", "https", "[::1]", "::1", "", "", false},
  };
  for (const auto& c : cases) {
    auto p = ParseUrl(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().text();
    EXPECT_EQ(p->scheme, c.scheme) << c.in;
    EXPECT_EQ(p->host, c.host) << c.in;
    EXPECT_EQ(p->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(p->Port(), c.port) << c.in;
    EXPECT_EQ(p->path, c.path) << c.in;
    EXPECT_EQ(p->HasUserInfo(), c.userInfo) << c.in;
  }
  auto opaque = ParseUrl("mailto:someone@example.org");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "someone@example.org");
}

TEST(ParseUrl, RefusesBadInput) {
  for (std::string_view bad : {"https://host/%zz", "https://host/%4", "https://host#%g1", "https://ho st/",
                               "https://host:80x/", "https://[::1/", "https://[::1]x/", "https://[zz::1]/",
                               "1http://x", "://x", "https://host/\x01", "https://u%zz@h/", "https://a{b}/",
                               "1a:b",
                               // A zone keeps the literal from being checked, but the
                               // first "]" still ends it.
                               "https://[fe80::1%25en0]x]/", "https://[fe80::1%25en0]evil]:443/"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
}

TEST(PercentEncode, KeepsUnreservedAndAskedForCharacters) {
  struct Case {
    std::string in, keep, out;
  };
  const Case cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b+c", "", "a%20b%2Bc"},
      {"a/b:c", "/", "a/b%3Ac"},
      {"a/b:c", "/:", "a/b:c"},
      {"\xC3\xA9\x7F", "", "%C3%A9%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.keep), c.out) << c.in;
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  EXPECT_EQ(PercentDecode(PercentEncode(every)).value(), every);
  EXPECT_EQ(PercentEncode(every).size(), 66u + 3 * (256 - 66));
}

TEST(Query, FindsFirstDecodedValue) {
  EXPECT_EQ(QueryValue("hash=a%20b&hash=c", "hash"), "a b");
  EXPECT_EQ(QueryValue("x=1&hash=+y+", "hash"), " y ");
  EXPECT_EQ(QueryValue("hash", "hash"), "");
  EXPECT_FALSE(QueryValue("x=1", "hash"));
  EXPECT_FALSE(QueryValue("hash=%zz", "hash"));
}

}  // namespace
}  // namespace vinu::net
