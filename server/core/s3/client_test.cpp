#include "core/s3/client.h"

#include <gtest/gtest.h>

#include "core/url.h"

namespace vinu::s3 {
namespace {

const TimePoint kNow = FromUnixSeconds(1369353600);  // 2013-05-24T00:00:00Z

ClientConfig config(std::string host, bool tls = false) {
  ClientConfig c;
  c.host = std::move(host);
  c.tls = tls;
  c.credentials = {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  return c;
}

Client client(std::string host = "127.0.0.1:9000", bool tls = false) {
  auto c = Client::Make(config(std::move(host), tls));
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

TEST(S3Client, LifetimeFromOneSecondToSevenDays) {
  struct Case {
    std::chrono::seconds lifetime;
    bool ok;
  };
  const Case cases[] = {
      {std::chrono::seconds(-1), false},
      {std::chrono::seconds(0), false},
      {std::chrono::seconds(1), true},
      {std::chrono::seconds(3600), true},
      {std::chrono::seconds(604'800), true},
      {std::chrono::seconds(604'801), false},
  };
  const Client c = client();
  for (const auto& k : cases) {
    auto get = c.PresignGet("media", "k", k.lifetime, kNow);
    auto put = c.PresignPut("media", "k", k.lifetime, kNow);
    auto putSized = c.PresignPut("media", "k", k.lifetime, kNow, 10);
    for (const auto* r : {&get, &put, &putSized}) {
      EXPECT_EQ(r->has_value(), k.ok) << k.lifetime.count();
      if (k.ok) {
        auto url = net::ParseUrl(**r);
        ASSERT_TRUE(url) << **r;
        EXPECT_EQ(net::QueryValue(url->rawQuery, "X-Amz-Expires"), std::to_string(k.lifetime.count()));
      } else {
        EXPECT_NE(r->error().text().find("lifetime must be from 1 second to 7 days"), std::string::npos);
      }
    }
  }
}

TEST(S3Client, PresignedLinkParts) {
  const Client c = client("127.0.0.1:9000");
  auto put = c.PresignPut("media", "a b/\xC3\xBC+~.bin", std::chrono::seconds(600), kNow, 1234);
  ASSERT_TRUE(put) << put.error().text();
  auto url = net::ParseUrl(*put);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "127.0.0.1:9000");
  EXPECT_EQ(url->rawPath, "/media/a%20b/%C3%BC%2B~.bin");
  EXPECT_EQ(url->path, "/media/a b/\xC3\xBC+~.bin");
  EXPECT_EQ(net::QueryValue(url->rawQuery, "X-Amz-Algorithm"), "AWS4-HMAC-SHA256");
  EXPECT_EQ(net::QueryValue(url->rawQuery, "X-Amz-Credential"),
            "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request");
  EXPECT_EQ(net::QueryValue(url->rawQuery, "X-Amz-Date"), "20130524T000000Z");
  EXPECT_EQ(net::QueryValue(url->rawQuery, "X-Amz-SignedHeaders"), "content-length;host");
  const auto sig = net::QueryValue(url->rawQuery, "X-Amz-Signature");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(url->rawQuery.ends_with("&X-Amz-Signature=" + *sig));

  // The length is signed: another length, or none, is another signature.
  auto other = c.PresignPut("media", "a b/\xC3\xBC+~.bin", std::chrono::seconds(600), kNow, 1235);
  auto unsized = c.PresignPut("media", "a b/\xC3\xBC+~.bin", std::chrono::seconds(600), kNow);
  ASSERT_TRUE(other && unsized);
  EXPECT_NE(net::QueryValue(net::ParseUrl(*other)->rawQuery, "X-Amz-Signature"), sig);
  EXPECT_EQ(net::QueryValue(net::ParseUrl(*unsized)->rawQuery, "X-Amz-SignedHeaders"), "host");
  // GET and PUT of the same object differ only in what the signature covers.
  auto get = c.PresignGet("media", "a b/\xC3\xBC+~.bin", std::chrono::seconds(600), kNow);
  ASSERT_TRUE(get);
  EXPECT_NE(*get, *unsized);
  EXPECT_EQ(get->substr(0, get->find("&X-Amz-Signature=")), unsized->substr(0, unsized->find("&X-Amz-Signature=")));
}

TEST(S3Client, HostIsCheckedAndNormalised) {
  struct Case {
    std::string host;
    bool tls;
    std::string prefix;  // empty: refused
  };
  const Case cases[] = {
      {"s3.example.org", true, "https://s3.example.org/media/k?"},
      {"S3.Example.ORG:443", true, "https://s3.example.org/media/k?"},
      {"s3.example.org:443", false, "http://s3.example.org:443/media/k?"},
      {"s3.example.org:80", false, "http://s3.example.org/media/k?"},
      {"[::1]:9000", false, "http://[::1]:9000/media/k?"},
      {"10.0.0.2:9000", true, "https://10.0.0.2:9000/media/k?"},
      {"", false, ""},
      {"host/path", false, ""},
      {"user@host", false, ""},
      {"a b", false, ""},
      {"host:99999", false, ""},
      {"host:x", false, ""},
      {"host?q", false, ""},
      {"host#f", false, ""},
      {":9000", false, ""},
      {"::1", false, ""},
  };
  for (const auto& k : cases) {
    auto c = Client::Make(config(k.host, k.tls));
    if (k.prefix.empty()) {
      EXPECT_FALSE(c) << k.host;
      continue;
    }
    ASSERT_TRUE(c) << k.host << ": " << c.error().text();
    auto url = c->PresignGet("media", "k", std::chrono::seconds(60), kNow);
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with(k.prefix)) << *url;
  }
}

TEST(S3Client, RefusesBadConfigurationAndNames) {
  struct ConfigCase {
    std::string accessKey, secretKey, region;
  };
  const ConfigCase configs[] = {{"", "s", "r"}, {"a", "", "r"}, {"a", "s", ""}, {"a/b", "s", "r"}, {"a", "s", "x/y"}};
  for (const auto& k : configs) {
    ClientConfig cfg = config("127.0.0.1:9000");
    cfg.credentials = {k.accessKey, k.secretKey};
    cfg.region = k.region;
    EXPECT_FALSE(Client::Make(cfg)) << k.accessKey << " " << k.region;
  }

  struct NameCase {
    std::string bucket, key;
    std::string error;
  };
  const NameCase names[] = {
      {"ab", "k", "3 to 63 characters"},
      {std::string(64, 'b'), "k", "3 to 63 characters"},
      {"Media", "k", "bad character in bucket name"},
      {"me/dia", "k", "bad character in bucket name"},
      {"me dia", "k", "bad character in bucket name"},
      {"media", "", "empty object key"},
      {"media", std::string(1025, 'k'), "longer than 1024 bytes"},
  };
  // Refused before any request: the client points at a port nobody needs to
  // listen on, and an accepted name would show as "<accepted>".
  const auto errorOf = [](const auto& r) { return r ? std::string("<accepted>") : r.error().text(); };
  const Client c = client();
  for (const auto& k : names) {
    const std::string errors[] = {
        errorOf(c.PresignGet(k.bucket, k.key, std::chrono::seconds(60), kNow)),
        errorOf(c.PresignPut(k.bucket, k.key, std::chrono::seconds(60), kNow)),
        errorOf(c.Stat(k.bucket, k.key, std::chrono::seconds(1))),
        errorOf(c.Remove(k.bucket, k.key, std::chrono::seconds(1))),
    };
    for (const auto& e : errors) EXPECT_NE(e.find(k.error), std::string::npos) << e;
  }
  EXPECT_NE(errorOf(c.List("Media", std::chrono::seconds(1))).find("bad character"), std::string::npos);
  EXPECT_NE(errorOf(c.PresignPut("media", "k", std::chrono::seconds(60), kNow, -1)).find("negative"),
            std::string::npos);
  EXPECT_TRUE(c.PresignGet("media", std::string(1024, 'k'), std::chrono::seconds(60), kNow));
}

}  // namespace
}  // namespace vinu::s3
