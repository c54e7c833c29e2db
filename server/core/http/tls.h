// TLS material for servers and clients: a certificate with its key, sets of
// trusted roots, and the server's choice between a fixed certificate and one
// picked at every handshake. TLS 1.2 is the lowest version the runtime speaks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::http {

namespace detail {
struct CertificateData;
struct RootsData;
}  // namespace detail

// A certificate chain (leaf first) with its private key, parsed once and shared.
class TlsCertificate {
 public:
  // PEM chain and PEM private key (PKCS#8, SEC1 or PKCS#1); refuses a key
  // that does not match the leaf.
  static Result<std::shared_ptr<const TlsCertificate>> FromPem(std::string_view chainPem,
                                                               std::string_view keyPem);
  static Result<std::shared_ptr<const TlsCertificate>> FromFiles(const std::string& chainFile,
                                                                 const std::string& keyFile);
  ~TlsCertificate();
  TlsCertificate(const TlsCertificate&) = delete;
  TlsCertificate& operator=(const TlsCertificate&) = delete;

  const detail::CertificateData& data() const { return *data_; }

  // Whether the leaf names this literal IP address among its subject
  // alternative names (an IPv4 address and its IPv4-mapped IPv6 form are the
  // same address). False for a text that is not an IP literal.
  bool LeafCoversIp(std::string_view ip) const;
  // The leaf's validity window in Unix seconds: valid from notBefore up to, but
  // not including, notAfter.
  struct Validity {
    std::int64_t notBefore = 0;
    std::int64_t notAfter = 0;
  };
  Validity LeafValidity() const;

 private:
  explicit TlsCertificate(std::unique_ptr<detail::CertificateData> data);
  std::unique_ptr<detail::CertificateData> data_;
};

// Chooses the certificate for one handshake; serverName is the client's SNI
// (empty when it sent none). An error fails that handshake only.
using CertificateChooser =
    std::function<Result<std::shared_ptr<const TlsCertificate>>(std::string_view serverName)>;

struct TlsServerConfig {
  // Exactly one of the two is set.
  std::shared_ptr<const TlsCertificate> certificate;
  CertificateChooser chooseCertificate;
};

// Certificates a client trusts as roots. Copies share the parsed certificates.
class TlsRoots {
 public:
  // The system's trust store.
  static TlsRoots System();
  // Every certificate in a PEM text; the error "no certificate found" when there
  // is none, a parse error when a block is malformed.
  static Result<TlsRoots> FromPem(std::string_view pem);

  bool IsSystem() const { return data_ == nullptr; }
  const detail::RootsData* data() const { return data_.get(); }

 private:
  std::shared_ptr<const detail::RootsData> data_;
};

}  // namespace vinu::http
