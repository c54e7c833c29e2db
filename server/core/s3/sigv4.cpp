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
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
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

std::string signedHeaders(const Pairs& headers) {
  std::string out;
  for (const auto& [name, value] : canonicalHeaders(headers)) {
    if (!out.empty()) out.push_back(';');
    out.append(name);
  }
  return out;
}

std::string canonicalRequestText(const CanonicalRequest& request) {
  std::string out;
  out.append(request.method).append("\n");
  out.append(request.path).append("\n");
  out.append(canonicalQuery(request.query)).append("\n");
  for (const auto& [name, value] : canonicalHeaders(request.headers)) out.append(name).append(":").append(value).append("\n");
  out.append("\n");
  out.append(signedHeaders(request.headers)).append("\n");
  out.append(request.payloadHash);
  return out;
}

std::string stringToSign(TimePoint t, std::string_view region, std::string_view canonicalRequest) {
  std::string out(kAlgorithm);
  out.append("\n").append(amzDate(t));
  out.append("\n").append(credentialScope(t, region));
  out.append("\n").append(crypto::Sha256Hex(canonicalRequest));
  return out;
}

std::string signature(std::string_view secretKey, TimePoint t, std::string_view region, std::string_view stringToSign) {
  std::string seed = "AWS4";
  seed.append(secretKey);
  auto key = crypto::HmacSha256(AsBytes(seed), AsBytes(dateStamp(t)));
  crypto::SecureWipe(seed);
  for (std::string_view part : {region, kService, std::string_view("aws4_request")}) {
    auto next = crypto::HmacSha256(ByteView(key), AsBytes(part));
    crypto::SecureWipe(key);
    key = next;
    crypto::SecureWipe(next);
  }
  const auto mac = crypto::HmacSha256(ByteView(key), AsBytes(stringToSign));
  crypto::SecureWipe(key);
  return HexEncode(ByteView(mac));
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
