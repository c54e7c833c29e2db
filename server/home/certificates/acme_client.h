// The ACME client (RFC 8555, with IP identifiers from RFC 8738) that obtains
// the installation's certificate: one blocking call runs a whole issuance for
// one literal IP address and answers the authority's HTTP-01 challenge itself.
// It writes no log; everything that goes wrong comes back as one error line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/http/tls.h"

namespace vinu::home::certificates::acme {

struct options {
  std::string directoryUrl;  // https only
  std::string contactEmail;  // sent as "mailto:" contact; none when empty
  bool acceptTerms = false;
  // PKCS#8 PEM ("PRIVATE KEY") of an ECDSA P-256 key; any other key fails with
  // "unsupported ACME account key type".
  std::string accountKeyPem;
  std::string ip;  // the one IP identifier, IPv4 or IPv6 literal
  // Sent as the newOrder "profile"; authorities that do not know profiles
  // ignore it, and an empty value leaves it out.
  std::string profile = "shortlived";
  // Where the HTTP-01 responder listens, e.g. "0.0.0.0:80".
  std::string responderAddress;
  std::chrono::seconds requestTimeout{45};  // whole-request limit of every HTTP request
  // The most the client waits for the authority to finish validating and
  // issuing, counted from the order's creation.
  std::chrono::seconds orderWait{180};
  std::optional<http::TlsRoots> roots;  // the authority's TLS roots; the system's when absent
};

struct issuedCertificate {
  std::string chainPem;  // leaf first, then the issuer chain, as the authority returned it
  std::string keyPem;    // the fresh certificate key (ECDSA P-256), PKCS#8 PEM
  std::string accountUrl;  // the account the authority used ("kid")
};

// One issuance: directory, nonce, account (newAccount with termsOfServiceAgreed;
// an account that already exists for the key is used), an order for the IP
// identifier, its authorisations through HTTP-01 (the responder listens only
// while a challenge is pending), polling, finalisation with a CSR for the IP
// signed by a fresh P-256 key, and the certificate's download. Errors start
// with "acme: ".
Result<issuedCertificate> Obtain(const options& o);

}  // namespace vinu::home::certificates::acme
