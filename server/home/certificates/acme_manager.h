// The installation's publicly trusted certificate for its IP address: loaded
// from one bundle file at every TLS handshake, renewed through the ACME
// authority when half of its life has passed, and replaced only by renaming a
// complete new bundle over the old one, so that a reader never sees a mix and
// a failed renewal leaves the old certificate serving.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/http/tls.h"
#include "home/certificates/acme_config.h"

namespace vinu::home::certificates {

struct issuedBundle {
  std::string chainPem;  // leaf first
  std::string keyPem;
};

// What a product build accepts; tests against a local authority replace it
// in code (never through a setting the shipped program reads).
struct acmePolicy {
  // The settings check; the product's refuses every directory but the two
  // approved ones.
  std::function<Result<void>(const Config&)> validate = Validate;
  // Whether an IP literal may be named in a public certificate.
  std::function<bool(std::string_view ip)> certifiableIp;
  // The authority's TLS roots; the system's when absent.
  std::optional<http::TlsRoots> authorityRoots;
};

// True for a global unicast address that is not private (what a public
// authority will certify and devices can reach).
bool PublicIp(std::string_view ip);

// The renewal threshold: no leaf, a leaf not valid yet, or at most half of its
// validity left.
bool Due(const std::optional<http::TlsCertificate::Validity>& leaf, TimePoint now);

class Manager {
 public:
  std::string IP;         // the literal public IP, no brackets, no port
  std::string Directory;  // the installation's data folder
  std::string Bundle;     // cert_file: the key, then the chain
  certificates::Config Config;
  // The issuing step; New sets it to obtain.
  std::function<Result<issuedBundle>()> issue;
  acmePolicy policy;
  const Clock* clock = &SystemClock::Instance();

  // The bundle's certificate, when it names IP and is valid now. The bundle
  // is only ever replaced whole, so it is read afresh every time; its
  // certificate and key are parsed again only when its bytes changed (every
  // TLS handshake and every hourly check call this).
  Result<std::shared_ptr<const http::TlsCertificate>> Load() const;
  // Renews when the bundle does not load or is due (force: always).
  Result<void> Renew(bool force);
  // One issuance through the authority, with the account key kept in
  // <data folder>/acme/account.key.
  Result<issuedBundle> obtain() const;
  // Where the HTTP-01 responder listens: every address, the local port.
  std::string httpProviderAddress() const;

 private:
  Result<void> replaceBundle(const issuedBundle& issued) const;
  std::mutex mu;
  // The last bundle parsed: its digest (never the key itself) and certificate.
  mutable std::mutex parsedMu;
  mutable std::optional<crypto::Sha256Digest> parsedDigest;
  mutable std::shared_ptr<const http::TlsCertificate> parsed;
};

std::unique_ptr<Manager> New(std::string ip, std::string dataDir, std::string bundle, Config cfg);

}  // namespace vinu::home::certificates
