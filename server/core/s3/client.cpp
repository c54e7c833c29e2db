#include "core/s3/client.h"

#include <algorithm>
#include <set>

#include "core/address.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/url.h"

namespace vinu::s3 {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Names as the stores accept them for path-style addressing: lower-case
// letters, digits, '.', '-' and (for old buckets) '_'; 3 to 63 characters.
Result<void> checkBucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return Fail("bucket name must have 3 to 63 characters");
  for (char c : bucket) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return Fail("bad character in bucket name");
  }
  return {};
}

Result<void> checkKey(std::string_view key) {
  if (key.empty()) return Fail("empty object key");
  if (key.size() > 1024) return Fail("object key longer than 1024 bytes");
  return {};
}

std::string objectPath(std::string_view bucket, std::string_view key) {
  std::string path = "/";
  path.append(bucket).append("/").append(uriEncode(key, true));
  return path;
}

// The store's own word for a failure when it sent one ("AccessDenied").
std::string describe(const http::ClientResponse& response) {
  std::string out = "status " + std::to_string(response.status);
  if (auto code = parseErrorCode(response.body)) out += " " + *code;
  return out;
}

}  // namespace

Result<Client> Client::Make(ClientConfig config) {
  if (config.host.empty()) return Fail("s3: empty host");
  auto url = net::ParseUrl("http://" + config.host + "/");
  if (!url || url->host != config.host || url->HasUserInfo() || url->rawPath != "/" || !url->rawQuery.empty() ||
      url->hasFragment || url->Hostname().empty()) {
    return Fail("s3: bad host \"" + config.host + "\"");
  }
  // The URL parser takes "::1" as a host with a port; an IPv6 host needs brackets.
  if (config.host.find(':') != std::string::npos && !net::SplitHostPort(config.host)) {
    return Fail("s3: bad host \"" + config.host + "\"");
  }
  const std::string port = url->Port();
  if (!port.empty() && !net::ParsePort(port)) return Fail("s3: bad port in host \"" + config.host + "\"");
  config.host = text::ToLowerAscii(config.host);
  if (port == (config.tls ? "443" : "80")) config.host.resize(config.host.size() - port.size() - 1);
  if (config.credentials.accessKey.empty() || config.credentials.secretKey.empty()) {
    return Fail("s3: empty credentials");
  }
  // The access key and region go into the credential scope, which "/" separates.
  if (config.credentials.accessKey.find('/') != std::string::npos) return Fail("s3: '/' in access key");
  if (config.region.empty() || config.region.find('/') != std::string::npos) return Fail("s3: bad region");
  auto http = http::Client::Make(config.http);
  if (!http) return Fail("s3: " + http.error().text());
  return Client(std::move(config), std::move(*http));
}

Result<std::string> Client::PresignGet(std::string_view bucket, std::string_view key, std::chrono::seconds lifetime,
                                       TimePoint now) const {
  return presign("GET", bucket, key, lifetime, now, std::nullopt);
}

Result<std::string> Client::PresignPut(std::string_view bucket, std::string_view key, std::chrono::seconds lifetime,
                                       TimePoint now, std::optional<std::int64_t> contentLength) const {
  return presign("PUT", bucket, key, lifetime, now, contentLength);
}

Result<std::string> Client::presign(std::string_view method, std::string_view bucket, std::string_view key,
                                    std::chrono::seconds lifetime, TimePoint now,
                                    std::optional<std::int64_t> contentLength) const {
  const std::string context = "s3 presign " + std::string(method);
  if (lifetime < kMinLifetime || lifetime > kMaxLifetime) {
    return Fail(context + ": lifetime must be from 1 second to 7 days");
  }
  if (auto r = checkBucket(bucket); !r) return Wrap(r, context);
  if (auto r = checkKey(key); !r) return Wrap(r, context);
  if (contentLength && *contentLength < 0) return Fail(context + ": negative content length");

  CanonicalRequest request;
  request.method = method;
  request.path = objectPath(bucket, key);
  request.headers = {{"host", config_.host}};
  if (contentLength) request.headers.emplace_back("content-length", std::to_string(*contentLength));
  request.payloadHash = kUnsignedPayload;
  // Every text the link needs twice is made once: a link is asked for far
  // more often than anything else is signed.
  const std::string date = amzDate(now);
  const std::string scope = credentialScope(now, config_.region);
  request.query = {
      {"X-Amz-Algorithm", std::string(kAlgorithm)},
      {"X-Amz-Credential", config_.credentials.accessKey + "/" + scope},
      {"X-Amz-Date", date},
      {"X-Amz-Expires", std::to_string(lifetime.count())},
      {"X-Amz-SignedHeaders", signedHeaders(request.headers)},
  };
  const std::string query = canonicalQuery(request.query);
  const std::string toSign = stringToSign(date, scope, canonicalRequestText(request, query));
  SigningKey dayKey = keys_->Get(date);
  std::string url = config_.tls ? "https://" : "http://";
  url.append(config_.host).append(request.path).append("?").append(query);
  url.append("&X-Amz-Signature=").append(signature(dayKey, toSign));
  crypto::SecureWipe(dayKey);
  return url;
}

Result<http::ClientResponse> Client::send(std::string_view method, std::string path, Pairs query,
                                          SteadyTime deadline, bool readBody) const {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return Fail("timeout");

  const TimePoint now = SystemClock::Instance().Now();
  const std::string date = amzDate(now);
  CanonicalRequest request;
  request.method = method;
  request.path = std::move(path);
  request.query = std::move(query);
  request.headers = {{"host", config_.host},
                     {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                     {"x-amz-date", date}};
  request.payloadHash = kEmptyPayloadHash;

  http::ClientRequest out;
  out.method = request.method;
  out.url = (config_.tls ? "https://" : "http://") + config_.host + request.path;
  if (!request.query.empty()) out.url += "?" + canonicalQuery(request.query);
  out.headers.Set("Authorization", authorization(config_.credentials, now, config_.region, request));
  out.headers.Set("x-amz-content-sha256", kEmptyPayloadHash);
  out.headers.Set("x-amz-date", date);
  out.readBody = readBody;
  out.timeout = left;
  return http_.Do(out);
}

Result<std::int64_t> Client::Stat(std::string_view bucket, std::string_view key, Duration timeout) const {
  const std::string context = "s3 stat";
  if (auto r = checkBucket(bucket); !r) return Wrap(r, context);
  if (auto r = checkKey(key); !r) return Wrap(r, context);
  auto response = send("HEAD", objectPath(bucket, key), {}, std::chrono::steady_clock::now() + timeout, false);
  if (!response) return Wrap(response, context);
  if (response->status == 404) return Fail("not found");
  if (response->status != 200) return Fail(context + ": " + describe(*response));
  long long size = 0;
  const std::string_view length = text::TrimSpace(response->headers.Get("Content-Length"));
  if (!text::ParseInt64(length, size) || size < 0 || length.starts_with('+')) {
    return Fail(context + ": bad Content-Length \"" + std::string(length) + "\"");
  }
  return size;
}

Result<void> Client::Remove(std::string_view bucket, std::string_view key, Duration timeout) const {
  const std::string context = "s3 remove";
  if (auto r = checkBucket(bucket); !r) return Wrap(r, context);
  if (auto r = checkKey(key); !r) return Wrap(r, context);
  auto response = send("DELETE", objectPath(bucket, key), {}, std::chrono::steady_clock::now() + timeout, true);
  if (!response) return Wrap(response, context);
  // Stores answer 204 for a key that never existed; some answer 404, which
  // means the same for the caller: the object is not there.
  if (response->status == 200 || response->status == 204 || response->status == 404) return {};
  return Fail(context + ": " + describe(*response));
}

Result<std::vector<ObjectInfo>> Client::List(std::string_view bucket, Duration timeout) const {
  const std::string context = "s3 list";
  if (auto r = checkBucket(bucket); !r) return Wrap(r, context);
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<ObjectInfo> all;
  std::set<std::string> tokensSeen;
  std::string token;
  for (;;) {
    Pairs query = {{"list-type", "2"}};
    if (!token.empty()) query.emplace_back("continuation-token", token);
    // Built by appending: g++ 12 at -O3 misreads "/" + std::string(...) as an
    // overlapping copy and fails the build with -Werror=restrict.
    std::string path = "/";
    path += bucket;
    auto response = send("GET", path, std::move(query), deadline, true);
    if (!response) return Wrap(response, context);
    if (response->status != 200) return Fail(context + ": " + describe(*response));
    auto page = parseListPage(response->body);
    if (!page) return Wrap(page, context);
    for (auto& object : page->objects) all.push_back(std::move(object));
    if (!page->truncated) return all;
    // A store that hands back a token it gave before would keep us going round.
    if (!tokensSeen.insert(page->nextContinuationToken).second) return Fail(context + ": continuation token repeated");
    token = std::move(page->nextContinuationToken);
  }
}

}  // namespace vinu::s3
