// A client for S3-compatible object stores: presigned links computed locally,
// and stat, remove and list signed in the Authorization header. Path-style
// addressing (http(s)://host/bucket/key), so any store reachable by address
// works without per-bucket host names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/http/client.h"
#include "core/http/duration.h"
#include "core/s3/list_xml.h"
#include "core/s3/sigv4.h"

namespace vinu::s3 {

using Duration = http::Duration;

// Presigned links live at least a second and at most seven days.
inline constexpr std::chrono::seconds kMinLifetime{1};
inline constexpr std::chrono::seconds kMaxLifetime{7 * 24 * 3600};

struct ClientConfig {
  std::string host;  // "host" or "host:port" as devices or the server reach it
  bool tls = false;  // https when true, http otherwise
  Credentials credentials;
  std::string region = "us-east-1";
  http::ClientOptions http;  // roots, timeouts for requests (not used by presigning)
};

class Client {
 public:
  // Refuses an empty or malformed host, empty credentials and an empty region.
  // The host is lower-cased and a default port (80 for http, 443 for https)
  // dropped, so the Host header sent and the one signed are the same text.
  static Result<Client> Make(ClientConfig config);

  // Presigned links, computed locally (no request). Lifetime from 1 s to 7 days,
  // otherwise an error.
  Result<std::string> PresignGet(std::string_view bucket, std::string_view key, std::chrono::seconds lifetime,
                                 TimePoint now) const;
  // With contentLength the link accepts exactly that many bytes (Content-Length
  // is a signed header); without, any length.
  Result<std::string> PresignPut(std::string_view bucket, std::string_view key, std::chrono::seconds lifetime,
                                 TimePoint now, std::optional<std::int64_t> contentLength = std::nullopt) const;

  // HEAD: the object's size; the error is exactly "not found" when it is absent.
  Result<std::int64_t> Stat(std::string_view bucket, std::string_view key, Duration timeout) const;
  // DELETE: success when the object is gone afterwards, also when it already was.
  Result<void> Remove(std::string_view bucket, std::string_view key, Duration timeout) const;
  // ListObjectsV2, every page through continuation tokens; the timeout covers
  // all pages together.
  Result<std::vector<ObjectInfo>> List(std::string_view bucket, Duration timeout) const;

 private:
  Client(ClientConfig config, http::Client http)
      : config_(std::move(config)),
        http_(std::move(http)),
        keys_(std::make_shared<SigningKeyCache>(config_.credentials.secretKey, config_.region)) {}

  Result<std::string> presign(std::string_view method, std::string_view bucket, std::string_view key,
                              std::chrono::seconds lifetime, TimePoint now,
                              std::optional<std::int64_t> contentLength) const;
  // One header-signed request with an empty body, within the deadline.
  Result<http::ClientResponse> send(std::string_view method, std::string path, Pairs query,
                                    std::chrono::steady_clock::time_point deadline, bool readBody) const;

  ClientConfig config_;
  // Made once: making a client loads the system's trust store, which costs far
  // more than a request to a store on the same machine.
  http::Client http_;
  // Presigned links are asked for far more often than the day changes.
  std::shared_ptr<SigningKeyCache> keys_;
};

}  // namespace vinu::s3
