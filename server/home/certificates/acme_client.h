// The ACME client (RFC 8555 with IP identifiers): one issuance for one IP
// address. Until the client lands, Obtain says it is not available.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include "core/error.h"
#include "core/http/tls.h"
namespace vinu::home::certificates::acme {
struct options {
  std::string directoryUrl;
  std::string contactEmail;
  bool acceptTerms = false;
  std::string accountKeyPem;
  std::string ip;
  std::string profile = "shortlived";
  std::string responderAddress;
  std::chrono::seconds requestTimeout{45};
  std::chrono::seconds orderWait{180};
  std::optional<http::TlsRoots> roots;
};
struct issuedCertificate {
  std::string chainPem;
  std::string keyPem;
};
Result<issuedCertificate> Obtain(const options& o);
}
