// For tests: a self-signed certificate for one IP address with exactly the
// lifetime a test needs, as an issuer would hand it back.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "home/certificates/acme_manager.h"

namespace vinu::home::certificates::testutil {

// A self-signed certificate for one IP with the given validity (Unix seconds).
inline issuedBundle makeCertificate(std::string_view ip, std::int64_t notBefore, std::int64_t notAfter) {
  auto key = crypto::EcdsaP256Key::Generate();
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  ASN1_TIME_set(X509_getm_notBefore(x), notBefore);
  ASN1_TIME_set(X509_getm_notAfter(x), notAfter);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, static_cast<EVP_PKEY*>(key.native()));
  const std::string san = "IP:" + std::string(ip);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, static_cast<EVP_PKEY*>(key.native()), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  issuedBundle out{.chainPem = std::string(data, static_cast<std::size_t>(n)), .keyPem = key.PrivateKeyPkcs8Pem()};
  BIO_free(bio);
  X509_free(x);
  return out;
}

}  // namespace vinu::home::certificates::testutil
