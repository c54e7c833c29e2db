// Self-signed certificates made at test time (ECDSA P-256, valid from an hour
// ago for a day), so no key material lives in the repository.
#pragma once

#include <string>
#include <vector>

namespace vinu::http::testing {

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

// A self-signed certificate naming the DNS names and IP addresses given.
TestCert MakeSelfSigned(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips);

}  // namespace vinu::http::testing
