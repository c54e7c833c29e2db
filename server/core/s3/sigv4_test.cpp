#include "core/s3/sigv4.h"

#include <gtest/gtest.h>

namespace vinu::s3 {
namespace {

// The example keys the AWS documentation signs its examples with.
const Credentials kExampleKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const TimePoint kExampleTime = FromUnixSeconds(1369353600);  // 2013-05-24T00:00:00Z

// "Signature Calculations for the Authorization Header: Transferring Payload in
// a Single Chunk (AWS Signature Version 4)", Amazon S3 API Reference, section
// "Example: GET Object": the first ten bytes of test.txt in examplebucket.
// Every intermediate value below is quoted from that example (as a verbatim
// copy of the page reproduces it).
TEST(Sigv4, PublishedHeaderSignedGetObject) {
  CanonicalRequest request;
  request.method = "GET";
  request.path = "/test.txt";
  request.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                     {"Range", "bytes=0-9"},
                     {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                     {"x-amz-date", "20130524T000000Z"}};
  request.payloadHash = kEmptyPayloadHash;

  const std::string canonical = canonicalRequestText(request);
  EXPECT_EQ(canonical,
            "GET\n"
            "/test.txt\n"
            "\n"
            "host:examplebucket.s3.amazonaws.com\n"
            "range:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n"
            "\n"
            "host;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string toSign = stringToSign(kExampleTime, "us-east-1", canonical);
  EXPECT_EQ(toSign,
            "AWS4-HMAC-SHA256\n"
            "20130524T000000Z\n"
            "20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(signature(kExampleKeys.secretKey, kExampleTime, "us-east-1", toSign),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(authorization(kExampleKeys, kExampleTime, "us-east-1", request),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// "Authenticating Requests: Using Query Parameters (AWS Signature Version 4)",
// Amazon S3 API Reference: the presigned GET of test.txt in examplebucket,
// valid 86,400 s from 20130524T000000Z. The copy of that page at hand stops
// before the example's values; the signature below is the one third-party
// material quotes from it, and Debian's botocore 1.29 computes the same URL for
// these inputs.
TEST(Sigv4, PublishedPresignedGetObject) {
  CanonicalRequest request;
  request.method = "GET";
  request.path = "/test.txt";
  request.headers = {{"host", "examplebucket.s3.amazonaws.com"}};
  request.payloadHash = kUnsignedPayload;
  request.query = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                   {"X-Amz-Credential", "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"},
                   {"X-Amz-Date", "20130524T000000Z"},
                   {"X-Amz-Expires", "86400"},
                   {"X-Amz-SignedHeaders", "host"}};
  EXPECT_EQ(canonicalQuery(request.query),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host");
  const std::string toSign = stringToSign(kExampleTime, "us-east-1", canonicalRequestText(request));
  EXPECT_EQ(signature(kExampleKeys.secretKey, kExampleTime, "us-east-1", toSign),
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(Sigv4, UriEncode) {
  struct Case {
    std::string in;
    bool keepSlash;
    std::string out;
  };
  const Case cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b", false, "a%20b"},
      {"a+b", false, "a%2Bb"},
      {"a/b", false, "a%2Fb"},
      {"a/b", true, "a/b"},
      {"//", true, "//"},
      {"*", true, "%2A"},
      {"=&?#%", true, "%3D%26%3F%23%25"},
      {"\xC3\xA9", true, "%C3%A9"},  // é in UTF-8, upper-case hex
      {std::string("\0\xFF", 2), true, "%00%FF"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(uriEncode(c.in, c.keepSlash), c.out) << c.in;
}

TEST(Sigv4, AmzDateIsTheWholeSecondInUtc) {
  struct Case {
    TimePoint t;
    std::string out;
  };
  const Case cases[] = {
      {FromUnixSeconds(0), "19700101T000000Z"},
      {kExampleTime, "20130524T000000Z"},
      {FromUnixSeconds(1709251199), "20240229T235959Z"},
      {FromUnixSeconds(1709251199) + std::chrono::milliseconds(999), "20240229T235959Z"},
      {FromUnixSeconds(4102444799), "20991231T235959Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(amzDate(c.t), c.out);
  EXPECT_EQ(credentialScope(FromUnixSeconds(1709251199), "eu-west-3"), "20240229/eu-west-3/s3/aws4_request");
}

TEST(Sigv4, QueryIsSortedByEncodedNameThenValue) {
  struct Case {
    Pairs query;
    std::string out;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "1"}, {"A", "x"}}, "A=x&a=1&b=2"},
      {{{"k", "z"}, {"k", "a b"}}, "k=a%20b&k=z"},
      // "%2B" sorts before "-" once encoded, although "+" comes after "-" raw.
      {{{"-", "1"}, {"+", "2"}}, "%2B=2&-=1"},
      {{{"continuation-token", "1/x+y="}, {"list-type", "2"}}, "continuation-token=1%2Fx%2By%3D&list-type=2"},
      {{{"empty", ""}}, "empty="},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalQuery(c.query), c.out) << c.out;
}

TEST(Sigv4, HeadersAreLowerCasedTrimmedAndSorted) {
  CanonicalRequest request;
  request.method = "PUT";
  request.path = "/b/k";
  request.headers = {{"X-Amz-Date", "20130524T000000Z"}, {"Host", "h"}, {"Content-Length", "  12 "},
                     {"X-Amz-Meta-Note", "a   b\t c"}};
  request.payloadHash = kUnsignedPayload;
  EXPECT_EQ(signedHeaders(request.headers), "content-length;host;x-amz-date;x-amz-meta-note");
  EXPECT_EQ(canonicalRequestText(request),
            "PUT\n/b/k\n\ncontent-length:12\nhost:h\nx-amz-date:20130524T000000Z\nx-amz-meta-note:a b c\n\n"
            "content-length;host;x-amz-date;x-amz-meta-note\nUNSIGNED-PAYLOAD");
}

TEST(Sigv4, EveryInputChangesTheSignature) {
  const std::string base = signature("secret", kExampleTime, "us-east-1", "text");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(signature("secret", kExampleTime, "us-east-1", "text"), base);
  EXPECT_NE(signature("secreT", kExampleTime, "us-east-1", "text"), base);
  EXPECT_NE(signature("secret", kExampleTime + std::chrono::hours(24), "us-east-1", "text"), base);
  EXPECT_NE(signature("secret", kExampleTime, "us-east-2", "text"), base);
  EXPECT_NE(signature("secret", kExampleTime, "us-east-1", "texT"), base);
  // Within one day the key is the same: only the string to sign differs.
  EXPECT_EQ(signature("secret", kExampleTime + std::chrono::hours(23), "us-east-1", "text"), base);
}

// A cached key must sign exactly as one derived afresh: across a day's
// seconds, at the boundary to the next day, and back to an earlier day (a
// clock set back).
TEST(Sigv4, CachedSigningKeyFollowsTheDay) {
  SigningKeyCache cache("secret", "us-east-1");
  const std::chrono::seconds offsets[] = {std::chrono::seconds(0), std::chrono::hours(23) + std::chrono::seconds(3599),
                                          std::chrono::hours(24), std::chrono::hours(24 * 7),
                                          std::chrono::seconds(0), -std::chrono::seconds(1)};
  for (const auto offset : offsets) {
    const TimePoint t = kExampleTime + offset;
    EXPECT_EQ(signature(cache.Get(amzDate(t)), "text"), signature("secret", t, "us-east-1", "text")) << offset.count();
  }
}

}  // namespace
}  // namespace vinu::s3
