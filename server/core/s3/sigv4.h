// Signature version 4 for S3-compatible object stores: the canonical request,
// the string to sign and the signature, for links signed in their query
// (presigned) and for requests signed in their Authorization header. Every
// hash and MAC goes through core/crypto.h.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace vinu::s3 {

struct Credentials {
  std::string accessKey, secretKey;
};

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of the empty body, which HEAD, DELETE and GET send.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct CanonicalRequest {
  std::string method;
  std::string path;    // already encoded, as it goes on the wire ("/bucket/a%20b")
  Pairs query;         // names and values not yet encoded
  Pairs headers;       // names in any case; values as sent
  std::string payloadHash;
};

// Percent-encodes every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~),
// with upper-case hexadecimal; "/" is kept when keepSlash (object keys in paths).
std::string uriEncode(std::string_view text, bool keepSlash);

// "20130524T000000Z": the whole second of t in UTC.
std::string amzDate(TimePoint t);
// "20130524/us-east-1/s3/aws4_request"
std::string credentialScope(TimePoint t, std::string_view region);

// Names and values encoded, sorted by encoded name then value, joined by "&".
std::string canonicalQuery(const Pairs& query);
// Lower-case header names, sorted, joined by ";".
std::string signedHeaders(const Pairs& headers);
std::string canonicalRequestText(const CanonicalRequest& request);
// The same, with the query already made canonical (a presigned link needs
// that text again for its URL).
std::string canonicalRequestText(const CanonicalRequest& request, std::string_view encodedQuery);
std::string stringToSign(TimePoint t, std::string_view region, std::string_view canonicalRequest);
// The same from the request's amzDate and credentialScope texts.
std::string stringToSign(std::string_view date, std::string_view scope, std::string_view canonicalRequest);
// Lower-case hexadecimal HMAC of the string to sign under the key derived from
// the secret for the day, region and service.
std::string signature(std::string_view secretKey, TimePoint t, std::string_view region,
                      std::string_view stringToSign);

// The key derived from the secret for one day ("20130524"), region and
// service: four HMACs, the same for every signature of that day.
using SigningKey = std::array<std::uint8_t, 32>;
SigningKey signingKey(std::string_view secretKey, std::string_view dateStamp, std::string_view region);
// Lower-case hexadecimal HMAC of the string to sign under a derived key.
std::string signature(const SigningKey& key, std::string_view stringToSign);

// The derived key of one secret and region for the current day, made again
// only when the day changes: a signature then costs one HMAC instead of
// five. Safe to share between threads; the secret and the key are wiped at
// the end.
class SigningKeyCache {
 public:
  SigningKeyCache(std::string secretKey, std::string region)
      : secret_(std::move(secretKey)), region_(std::move(region)) {}
  SigningKeyCache(const SigningKeyCache&) = delete;
  SigningKeyCache& operator=(const SigningKeyCache&) = delete;
  ~SigningKeyCache();

  // The key of the day of an amzDate text ("20130524T000000Z").
  SigningKey Get(std::string_view date);

 private:
  std::string secret_;  // not const: wiped at the end
  const std::string region_;
  std::mutex mu_;
  std::string day_;  // what key_ was derived for; empty: nothing yet
  SigningKey key_{};
};

// The whole computation for one request: the Authorization header's value.
std::string authorization(const Credentials& credentials, TimePoint t, std::string_view region,
                          const CanonicalRequest& request);

}  // namespace vinu::s3
