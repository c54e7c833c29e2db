#include "messenger/heartbeat.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/files.h"
#include "core/json_writer.h"

namespace vinu::messenger {
namespace {

// A CA bundle is a few hundred kilobytes at most; anything far larger is not one.
constexpr std::size_t kMaxCaFileBytes = 16 << 20;

}  // namespace

heartbeatConfig HeartbeatConfig(const settings& s) {
  return {.discoveryUrl = s.discoveryUrl,
          .roomHash = s.roomHash,
          .adminPrivKeyB64 = s.adminPrivKeyB64,
          .adminPubKeyB64 = s.adminPubKeyB64,
          .publicEndpoint = s.publicEndpoint,
          .discoveryTlsCaFile = s.discoveryTlsCaFile};
}

std::string registerUrl(std::string_view discoveryUrl) {
  const auto end = discoveryUrl.find_last_not_of('/');
  const auto base = end == std::string_view::npos ? std::string_view{} : discoveryUrl.substr(0, end + 1);
  return std::string(base) + std::string(kRegisterPath);
}

Result<http::Client> discoveryHTTPClient(const std::string& caFile, http::Duration timeout) {
  http::ClientOptions options{.timeout = timeout};
  if (!caFile.empty()) {
    auto pem = files::ReadFileLimited(caFile, kMaxCaFileBytes);
    if (!pem) return Wrap(pem, "read discovery TLS CA");
    auto roots = http::TlsRoots::FromPem(*pem);
    if (!roots) return Fail("invalid discovery TLS CA");
    options.roots = std::move(*roots);
  }
  return http::Client::Make(std::move(options));
}

Result<std::shared_ptr<discoveryHeartbeat>> discoveryHeartbeat::Make(const heartbeatConfig& config,
                                                                     const Clock& clock) {
  auto decoded = Base64Decode(config.adminPrivKeyB64);
  if (!decoded || decoded->size() != crypto::ed25519::kPrivateKeySize) {
    if (decoded) crypto::SecureWipe(*decoded);
    return Fail("invalid admin private key");
  }
  crypto::ed25519::PrivateKey key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  crypto::SecureWipe(*decoded);
  if (config.publicEndpoint.empty()) {
    crypto::SecureWipe(key);
    return Fail("no public endpoint");
  }
  auto client = discoveryHTTPClient(config.discoveryTlsCaFile, config.timeout);
  if (!client) {
    crypto::SecureWipe(key);
    return Fail(client.error());
  }
  // From here on only the heartbeat holds the key, and wipes it when it ends.
  std::shared_ptr<discoveryHeartbeat> hb(new discoveryHeartbeat(config, clock, std::move(*client), key));
  crypto::SecureWipe(key);
  return hb;
}

discoveryHeartbeat::discoveryHeartbeat(const heartbeatConfig& config, const Clock& clock, http::Client client,
                                       const crypto::ed25519::PrivateKey& key)
    : clock_(clock),
      client_(std::move(client)),
      key_(key),
      url_(registerUrl(config.discoveryUrl)),
      roomHash_(config.roomHash),
      adminPubKeyB64_(config.adminPubKeyB64),
      publicEndpoint_(config.publicEndpoint) {}

discoveryHeartbeat::~discoveryHeartbeat() { crypto::SecureWipe(key_); }

Result<http::ClientRequest> discoveryHeartbeat::beatRequest() const {
  const std::int64_t ts = clock_.UnixSeconds();
  // The directory verifies exactly these bytes: hash, endpoint and decimal
  // time with no separators.
  std::string signedText = roomHash_ + publicEndpoint_ + std::to_string(ts);
  auto signature = crypto::ed25519::Sign(key_, AsBytes(signedText));
  crypto::SecureWipe(signedText);
  if (!signature) return Fail(signature.error());

  json::Writer body;
  body.BeginObject()
      .Member("admin_public_key", adminPubKeyB64_)
      .Member("endpoint", publicEndpoint_)
      .Member("room_hash", roomHash_)
      .Member("signature", Base64Encode(*signature))
      .Key("timestamp")
      .Int(ts)
      .EndObject();
  http::ClientRequest req{.method = "POST", .url = url_, .body = body.Take(), .readBody = false};
  req.headers.Set("Content-Type", "application/json");
  return req;
}

bool discoveryHeartbeat::beat(http::Runtime& runtime) {
  if (busy_.exchange(true)) return false;
  auto req = beatRequest();
  if (!req) {
    busy_.store(false);
    return false;
  }
  // The answer, whatever its status, and any transport error are of no use:
  // the next tick simply tries again with a fresh timestamp.
  client_.Send(runtime, std::move(*req),
               [self = shared_from_this()](const Result<http::ClientResponse>&) { self->busy_.store(false); });
  return true;
}

http::Timer discoveryHeartbeat::Start(http::Runtime& runtime, http::Duration period) {
  beat(runtime);
  return runtime.Every(period, [self = shared_from_this(), &runtime] { self->beat(runtime); });
}

http::Timer RunDiscoveryHeartbeat(const heartbeatConfig& config, http::Runtime& runtime, const Clock& clock,
                                  http::Duration period) {
  if (config.discoveryUrl.empty() || config.roomHash.empty()) return {};
  auto hb = discoveryHeartbeat::Make(config, clock);
  if (!hb) return {};
  return (*hb)->Start(runtime, period);
}

}  // namespace vinu::messenger
