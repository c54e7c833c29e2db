// What a parsed certificate and a set of roots hold: OpenSSL objects shared by
// the TLS contexts and by the code that only inspects certificates, which need
// not pay for Asio.
#pragma once

#include <openssl/x509.h>

#include <vector>

namespace vinu::http::detail {

struct CertificateData {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;  // the certificates after the leaf
  EVP_PKEY* key = nullptr;
  ~CertificateData() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

struct RootsData {
  std::vector<X509*> certs;
  ~RootsData() {
    for (auto* c : certs) X509_free(c);
  }
};

}  // namespace vinu::http::detail
