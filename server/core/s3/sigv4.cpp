#include "core/s3/sigv4.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "core/url.h"

namespace vinu::s3 {

namespace {

constexpr std::string_view kService = "s3";

// The signer compares header values after trimming and folding runs of spaces
// into one, so the same value written with other spacing signs the same.
std::string canonicalHeaderValue(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : text::TrimSpace(value)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

Pairs canonicalHeaders(const Pairs& headers) {
  Pairs out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) out.emplace_back(text::ToLowerAscii(name), canonicalHeaderValue(value));
  std::sort(out.begin(), out.end());
  return out;
}

std::string dateStamp(TimePoint t) { return amzDate(t).substr(0, 8); }

// The names of headers already made canonical, joined by ";".
std::string joinedNames(const Pairs& canonical) {
  std::string out;
  for (const auto& [name, value] : canonical) {
    if (!out.empty()) out.push_back(';');
    out.append(name);
  }
  return out;
}

}  // namespace

std::string uriEncode(std::string_view text, bool keepSlash) {
  return net::PercentEncode(text, keepSlash ? "/" : "");
}

std::string amzDate(TimePoint t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    // A year of more than four digits (never a real clock's) keeps the
    // general formatter's text rather than losing digits.
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
  }
  // Every link needs this text: digits written directly, not through printf.
  std::string out = "00000000T000000Z";
  const auto put = [&out](std::size_t at, unsigned value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(year), 4);
  put(4, static_cast<unsigned>(ymd.month()), 2);
  put(6, static_cast<unsigned>(ymd.day()), 2);
  put(9, static_cast<unsigned>(hms.hours().count()), 2);
  put(11, static_cast<unsigned>(hms.minutes().count()), 2);
  put(13, static_cast<unsigned>(hms.seconds().count()), 2);
  return out;
}

std::string credentialScope(TimePoint t, std::string_view region) {
  std::string s = dateStamp(t);
  s.append("/").append(region).append("/").append(kService).append("/aws4_request");
  return s;
}

std::string canonicalQuery(const Pairs& query) {
  Pairs encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(uriEncode(name, false), uriEncode(value, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out.append(name).append("=").append(value);
  }
  return out;
}

std::string signedHeaders(const Pairs& headers) { return joinedNames(canonicalHeaders(headers)); }

std::string canonicalRequestText(const CanonicalRequest& request) {
  return canonicalRequestText(request, canonicalQuery(request.query));
}

std::string canonicalRequestText(const CanonicalRequest& request, std::string_view encodedQuery) {
  const Pairs headers = canonicalHeaders(request.headers);
  std::string out;
  out.reserve(256 + request.path.size() + encodedQuery.size());
  out.append(request.method).append("\n");
  out.append(request.path).append("\n");
  out.append(encodedQuery).append("\n");
  for (const auto& [name, value] : headers) out.append(name).append(":").append(value).append("\n");
  out.append("\n");
  out.append(joinedNames(headers)).append("\n");
  out.append(request.payloadHash);
  return out;
}

std::string stringToSign(TimePoint t, std::string_view region, std::string_view canonicalRequest) {
  return stringToSign(amzDate(t), credentialScope(t, region), canonicalRequest);
}

std::string stringToSign(std::string_view date, std::string_view scope, std::string_view canonicalRequest) {
  std::string out(kAlgorithm);
  out.append("\n").append(date);
  out.append("\n").append(scope);
  out.append("\n").append(crypto::Sha256Hex(canonicalRequest));
  return out;
}

SigningKey signingKey(std::string_view secretKey, std::string_view dateStamp, std::string_view region) {
  std::string seed = "AWS4";
  seed.append(secretKey);
  auto key = crypto::HmacSha256(AsBytes(seed), AsBytes(dateStamp));
  crypto::SecureWipe(seed);
  for (std::string_view part : {region, kService, std::string_view("aws4_request")}) {
    auto next = crypto::HmacSha256(ByteView(key), AsBytes(part));
    crypto::SecureWipe(key);
    key = next;
    crypto::SecureWipe(next);
  }
  return key;
}

std::string signature(const SigningKey& key, std::string_view stringToSign) {
  return HexEncode(ByteView(crypto::HmacSha256(ByteView(key), AsBytes(stringToSign))));
}

std::string signature(std::string_view secretKey, TimePoint t, std::string_view region, std::string_view stringToSign) {
  auto key = signingKey(secretKey, dateStamp(t), region);
  std::string out = signature(key, stringToSign);
  crypto::SecureWipe(key);
  return out;
}

SigningKeyCache::~SigningKeyCache() {
  crypto::SecureWipe(key_);
  crypto::SecureWipe(secret_);
}

SigningKey SigningKeyCache::Get(std::string_view date) {
  const std::string_view day = date.substr(0, 8);
  std::lock_guard lock(mu_);
  if (day != day_) {
    crypto::SecureWipe(key_);
    key_ = signingKey(secret_, day, region_);
    day_ = day;
  }
  return key_;
}

std::string authorization(const Credentials& credentials, TimePoint t, std::string_view region,
                          const CanonicalRequest& request) {
  const std::string toSign = stringToSign(t, region, canonicalRequestText(request));
  std::string out(kAlgorithm);
  out.append(" Credential=").append(credentials.accessKey).append("/").append(credentialScope(t, region));
  out.append(",SignedHeaders=").append(signedHeaders(request.headers));
  out.append(",Signature=").append(signature(credentials.secretKey, t, region, toSign));
  return out;
}

}  // namespace vinu::s3
