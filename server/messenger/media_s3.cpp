#include "messenger/media_s3.h"

#include "core/s3/client.h"
#include "core/text.h"
#include "core/url.h"

namespace vinu::messenger {

namespace {

class s3Objects final : public mediaObjects {
 public:
  s3Objects(s3::Client signer, s3::Client internal, std::string bucket)
      : signer_(std::move(signer)), internal_(std::move(internal)), bucket_(std::move(bucket)) {}

  Result<std::string> presignGet(const std::string& key, std::chrono::seconds lifetime, TimePoint now) override {
    return signer_.PresignGet(bucket_, key, lifetime, now);
  }
  Result<std::string> presignPut(const std::string& key, std::chrono::seconds lifetime, TimePoint now,
                                 std::optional<std::int64_t> size) override {
    return signer_.PresignPut(bucket_, key, lifetime, now, size);
  }
  Result<std::int64_t> stat(const std::string& key, http::Duration timeout) override {
    return internal_.Stat(bucket_, key, timeout);
  }
  Result<void> remove(const std::string& key, http::Duration timeout) override {
    return internal_.Remove(bucket_, key, timeout);
  }
  Result<std::vector<storedObject>> list(http::Duration timeout) override {
    auto listed = internal_.List(bucket_, timeout);
    if (!listed) return Fail(listed.error());
    std::vector<storedObject> out;
    out.reserve(listed->size());
    for (auto& o : *listed) out.push_back({std::move(o.key), o.size, o.lastModified});
    return out;
  }

 private:
  s3::Client signer_;
  s3::Client internal_;
  std::string bucket_;
};

}  // namespace

Result<std::unique_ptr<mediaStore>> OpenMediaStore(const settings& s, const Clock& clock) {
  // Links name the host devices reach; only the public URL's scheme and host count.
  std::string publicUrl = s.minioPublicEndpoint;
  while (!publicUrl.empty() && publicUrl.back() == '/') publicUrl.pop_back();
  auto pub = net::ParseUrl(publicUrl);
  if (!pub) return Fail("media public endpoint: " + pub.error().text());
  if (pub->host.empty()) return Fail("public endpoint host required");
  const s3::Credentials credentials{s.minioAccessKey, s.minioSecretKey};
  auto signer = s3::Client::Make({.host = pub->host, .tls = pub->scheme != "http", .credentials = credentials});
  if (!signer) return Fail("media signer: " + signer.error().text());
  auto internal = s3::Client::Make({.host = s.minioEndpoint, .tls = s.minioUseSsl, .credentials = credentials});
  if (!internal) return Fail("media store: " + internal.error().text());

  auto ledger = openMediaLedger(s.mediaStateFile, s.mediaQuotaBytes);
  if (!ledger) return Fail(ledger.error());
  auto store = std::make_unique<mediaStore>(
      std::make_unique<s3Objects>(std::move(*signer), std::move(*internal), s.minioBucket), std::move(*ledger),
      std::chrono::seconds(s.presignTtlSec), clock);
  if (!s.minioAccessKey.empty() && s.mediaImportLegacy) {
    if (auto imported = store->importLegacy(kMediaImportTimeout); !imported)
      return Fail("media import: " + imported.error().text());
  }
  return store;
}

}  // namespace vinu::messenger
