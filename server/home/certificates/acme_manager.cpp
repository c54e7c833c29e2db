/*
 * Keeps the TLS bundle for one IP address usable and replaces it through ACME when it is due.
 * Renew checks the settings, asks Load and Due about the present bundle, runs issue, checks the
 * result and only then writes it. New points issue at obtain, which keeps the account key on disk
 * and calls the client. Renewals are serialised by mu, while parsedMu guards only the parsed
 * certificate that Load keeps between calls.
 */
#include "home/certificates/acme_manager.h"

#include "core/address.h"
#include "core/crypto.h"
#include "core/files.h"
#include "home/certificates/acme_client.h"
#include "home/certificates/issuance_error.h"

namespace vinu::home::certificates {
namespace {

constexpr std::size_t kMaxBundleBytes = 1 << 20;
constexpr std::size_t kMaxAccountKeyBytes = 64 << 10;

}  // namespace

// Text that does not parse as an address, such as a host name, simply counts as not public.
bool PublicIp(std::string_view ip) {
  auto addr = net::IpAddress::Parse(ip);
  if (!addr) return false;
  return addr->IsGlobalUnicast() && !addr->IsPrivate() && !addr->IsLimitedBroadcast();
}

bool Due(const std::optional<http::TlsCertificate::Validity>& leaf, TimePoint now) {
  if (!leaf) return true;
  using namespace std::chrono;
  const auto notBefore = FromUnixSeconds(leaf->notBefore);
  const auto notAfter = FromUnixSeconds(leaf->notAfter);
  if (now < notBefore) return true;
  // For a certificate valid from day 0 to day 6, half is 3 days: on day 2 four days remain and it
  // is not due, on day 3 it is. After expiry the remainder is negative, so it is due as well.
  const auto half = duration_cast<nanoseconds>(notAfter - notBefore) / 2;
  return notAfter - now <= half;
}

std::unique_ptr<Manager> New(std::string ip, std::string dataDir, std::string bundle, Config cfg) {
  auto m = std::make_unique<Manager>();
  m->IP = std::move(ip);
  m->Directory = std::move(dataDir);
  m->Bundle = std::move(bundle);
  m->Config = std::move(cfg);
  m->policy.certifiableIp = PublicIp;
  // The manager lives on the heap, so this pointer stays valid when the returned unique_ptr is
  // moved.
  Manager* self = m.get();
  m->issue = [self] { return self->obtain(); };
  return m;
}

std::string Manager::httpProviderAddress() const {
  return "0.0.0.0:" + std::to_string(LocalHTTPPort(Config));
}

Result<std::shared_ptr<const http::TlsCertificate>> Manager::Load() const {
  auto pem = files::ReadFileLimited(Bundle, kMaxBundleBytes);
  if (!pem) return Fail(pem.error());
  // The file is read each time, but parsed again only when its bytes have changed, so a replaced
  // bundle is noticed without any signal.
  const auto digest = crypto::Sha256(*pem);
  // The failure only marks that nothing was found in the cache; it is replaced before it can be
  // returned.
  Result<std::shared_ptr<const http::TlsCertificate>> cert = Fail("unparsed");
  {
    std::lock_guard lock(parsedMu);
    if (parsed && parsedDigest == digest) cert = parsed;
  }
  if (!cert) {
    // Passed as both chain and key, because replaceBundle writes the two into one file. Parsing
    // runs outside the lock, and a failure is not remembered.
    cert = http::TlsCertificate::FromPem(*pem, *pem);
    if (cert) {
      std::lock_guard lock(parsedMu);
      parsedDigest = digest;
      parsed = *cert;
    }
  }
  crypto::SecureWipe(*pem);
  if (!cert) return Fail(cert.error());
  if (!(*cert)->LeafCoversIp(IP)) return Fail("TLS certificate does not cover the public IP");
  const auto v = (*cert)->LeafValidity();
  // Checked on every call, since a cached certificate can expire while the file stays the same.
  // The second notAfter itself already counts as expired.
  const std::int64_t now = clock->UnixSeconds();
  if (now < v.notBefore || now >= v.notAfter) return Fail("IP certificate expired or not yet valid");
  return cert;
}

Result<void> Manager::Renew(bool force) {
  // 1. One renewal at a time in this process.
  std::lock_guard lock(mu);
  // 2-3. Settings, then an address a public authority will certify.
  if (auto ok = policy.validate(Config); !ok) return ok;
  if (!policy.certifiableIp || !policy.certifiableIp(IP)) return Fail("ACME requires a publicly reachable literal IP");
  // 4. Nothing to do while the present certificate has more than half its life.
  if (auto present = Load(); present && !force && !Due((*present)->LeafValidity(), clock->Now())) return {};
  // 5. Issue.
  auto issued = issue();
  if (!issued) return Fail(issuanceError(issued.error(), LocalHTTPPort(Config)));
  // The new key is wiped however this ends.
  struct wipeKey {
    // Refers to the key inside issued, which is declared earlier and so outlives this guard.
    std::string& pem;
    ~wipeKey() { crypto::SecureWipe(pem); }
  } wipe{issued->keyPem};
  // 6. What came back must be usable now.
  auto cert = http::TlsCertificate::FromPem(issued->chainPem, issued->keyPem);
  if (!cert) return Fail(cert.error());
  if (!(*cert)->LeafCoversIp(IP)) return Fail("TLS certificate does not cover the public IP");
  const auto v = (*cert)->LeafValidity();
  const std::int64_t now = clock->UnixSeconds();
  if (now < v.notBefore || now >= v.notAfter) return Fail("issuer returned an invalid certificate lifetime");
  // 7. Replace the bundle whole.
  return replaceBundle(*issued);
}

Result<void> Manager::replaceBundle(const issuedBundle& issued) const {
  std::string text = issued.keyPem + issued.chainPem;
  auto written = files::WriteAtomic(Bundle, text, files::Access::Secret, ".tls-", ".new");
  crypto::SecureWipe(text);
  return written;
}

Result<issuedBundle> Manager::obtain() const {
  // 1-2. The account key: made once, never rewritten.
  const std::string acmeDir = files::JoinPath(Directory, "acme");
  if (auto made = files::MakeDirs(acmeDir, files::Access::Secret); !made) return Fail(made.error());
  const std::string keyPath = files::JoinPath(acmeDir, "account.key");
  std::string keyPem;
  // A failed check is an error of its own and does not count as absent, which would lead to a new
  // key.
  auto absent = files::NotExists(keyPath);
  if (!absent) return Fail(absent.error());
  if (*absent) {
    keyPem = crypto::EcdsaP256Key::Generate().PrivateKeyPkcs8Pem();
    // The key is stored before its first use, so a failed exchange finds the same account next
    // time. Exclusive creation refuses to overwrite a key that appeared meanwhile.
    if (auto created = files::CreateExclusive(keyPath, keyPem, files::Access::Secret); !created) {
      crypto::SecureWipe(keyPem);
      return Fail(created.error());
    }
  } else {
    auto read = files::ReadFileLimited(keyPath, kMaxAccountKeyBytes);
    if (!read) return Fail(read.error());
    keyPem = std::move(*read);
    if (keyPem.find("-----BEGIN ") == std::string::npos) {
      crypto::SecureWipe(keyPem);
      return Fail("invalid ACME account key");
    }
  }
  // 3. The exchange with the authority.
  acme::options o{.directoryUrl = Config.Directory,
                  .contactEmail = Config.Email,
                  .acceptTerms = Config.AcceptTerms,
                  .accountKeyPem = keyPem,
                  .ip = IP,
                  .responderAddress = httpProviderAddress(),
                  .roots = policy.authorityRoots};
  // The options hold their own copy, so this one can go before the exchange and the other right
  // after it.
  crypto::SecureWipe(keyPem);
  auto got = acme::Obtain(o);
  crypto::SecureWipe(o.accountKeyPem);
  if (!got) return Fail(got.error());
  return issuedBundle{.chainPem = std::move(got->chainPem), .keyPem = std::move(got->keyPem)};
}

}  // namespace vinu::home::certificates
