/*
 * Creates the server's own TLS certificate without an outside authority, either signed by a
 * freshly made private CA or by its own key. GenerateLocal checks its input, refuses to replace an
 * existing bundle, then has issue build and sign each certificate through OpenSSL. It writes the
 * files and returns what a client needs for trust: the CA certificate in "ca" mode, or a
 * fingerprint of the server certificate in "selfsigned" mode. EncodeTrustRecord turns that value
 * into JSON. OpenSSL failures come back as errors naming the step.
 */
#include "home/certificates/local.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "core/address.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/json_writer.h"

namespace vinu::home::certificates {
namespace {

// Only the start is moved: at Unix time 1700000000 notBefore is 1699999400, while notAfter is
// still counted from the present.
constexpr std::int64_t kBackdateSeconds = 10 * 60;  // tolerates clients whose clocks run a little slow
constexpr int kServerYears = 5;
// Longer than kServerYears, and both certificates share one notBefore, so the CA is valid for the
// whole life of the server certificate it signs.
constexpr int kAuthorityYears = 10;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// What differs between the certificates that issue can build; the times are Unix seconds. The
// authority flag selects the whole set of extensions, and ipAddress is read only when it is false.
struct certificateSpec {
  std::string commonName;
  std::string ipAddress;  // empty: no subject alternative name
  bool authority = false;
  std::int64_t notBefore = 0;
  std::int64_t notAfter = 0;
};

Error sslFailure(std::string_view what) { return Error("certificate creation: " + std::string(what)); }

// A serial number drawn uniformly from [0, 2^128).
Result<void> setRandomSerial(X509* cert) {
  // Sixteen bytes take at most 17 in DER, where a set top bit needs a leading zero, so the serial
  // stays within the 20 octets X.509 allows.
  std::array<std::uint8_t, 16> bytes{};
  crypto::FillRandom(bytes);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes.data(), bytes.size(), nullptr), BN_free);
  // Writes into the integer the certificate already owns, so nothing has to be set or freed
  // afterwards.
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) return Fail(sslFailure("serial"));
  return {};
}

// Builds an extension from OpenSSL's text form. The context names both certificates because some
// values are computed from them: "hash" reads the subject's public key and "keyid" the issuer's
// key identifier.
Result<void> addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Fail(sslFailure("extension"));
  const int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding succeeded.
  X509_EXTENSION_free(ext);
  if (added != 1) return Fail(sslFailure("extension"));
  return {};
}

// Issues a certificate for key, signed by signer; issuer is null for a
// certificate that signs itself.
Result<X509Ptr> issue(const certificateSpec& spec, const crypto::EcdsaP256Key& key, X509* issuer,
                      const crypto::EcdsaP256Key& signer) {
  X509Ptr cert(X509_new(), X509_free);
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Fail(sslFailure("new"));
  if (auto s = setRandomSerial(cert.get()); !s) return Fail(s.error());
  // Points into the certificate, so the entry added below changes the subject directly; it must
  // not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0) != 1)
    return Fail(sslFailure("subject"));
  // The subject has to be complete by now, since a self-signed certificate copies it as its
  // issuer.
  if (X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1)
    return Fail(sslFailure("issuer"));
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(spec.notBefore)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(spec.notAfter)) == nullptr)
    return Fail(sslFailure("validity"));
  auto* pkey = static_cast<EVP_PKEY*>(key.native());
  // Must come before the extensions, because the subject key identifier is a hash of this key.
  if (X509_set_pubkey(cert.get(), pkey) != 1) return Fail(sslFailure("public key"));

  X509* parent = issuer ? issuer : cert.get();
  Result<void> ext;
  if (spec.authority) {
    ext = addExtension(cert.get(), parent, NID_basic_constraints, "critical,CA:TRUE");
    if (ext) ext = addExtension(cert.get(), parent, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (ext) ext = addExtension(cert.get(), parent, NID_subject_key_identifier, "hash");
  } else {
    // A self-signed server certificate takes this branch too, so it cannot act as a CA for others.
    ext = addExtension(cert.get(), parent, NID_basic_constraints, "critical,CA:FALSE");
    if (ext) ext = addExtension(cert.get(), parent, NID_key_usage, "critical,digitalSignature");
    if (ext) ext = addExtension(cert.get(), parent, NID_ext_key_usage, "serverAuth");
    // The value is a comma-separated list to OpenSSL, so the address must already have been
    // checked as a single IP literal, as GenerateLocal does.
    if (ext) ext = addExtension(cert.get(), parent, NID_subject_alt_name, ("IP:" + spec.ipAddress).c_str());
    // "keyid:always" fails unless the issuer has a key identifier, which the authority branch
    // adds. A self-signed certificate has none to copy, so the step is skipped.
    if (ext && issuer) ext = addExtension(cert.get(), parent, NID_authority_key_identifier, "keyid:always");
  }
  if (!ext) return Fail(ext.error());
  // Signing comes last because the signature covers every field and extension set above. The call
  // returns the signature's length, zero on failure.
  if (X509_sign(cert.get(), static_cast<EVP_PKEY*>(signer.native()), EVP_sha256()) <= 0)
    return Fail(sslFailure("signature"));
  return cert;
}

Result<Bytes> derOf(X509* cert) {
  // With no buffer the call only reports the length, which sizes the vector for the second call.
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return Fail(sslFailure("encoding"));
  Bytes der(static_cast<std::size_t>(n));
  // The encoder moves this pointer past what it wrote, hence a separate variable.
  unsigned char* p = der.data();
  if (i2d_X509(cert, &p) != n) return Fail(sslFailure("encoding"));
  return der;
}

Result<std::string> pemOf(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(sslFailure("encoding"));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, so it is copied out before the BIO is freed on return.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// Leaves out empty members. GenerateLocal fills exactly one, so its result gives an object with
// either tls_ca or tls_pin.
std::string EncodeTrustRecord(const LocalTrust& trust) {
  json::Writer w(2);
  w.BeginObject();
  if (!trust.CA.empty()) w.Member("tls_ca", trust.CA);
  if (!trust.Pin.empty()) w.Member("tls_pin", trust.Pin);
  w.EndObject();
  return w.Take();
}

Result<LocalTrust> GenerateLocal(const std::string& directory, std::string_view address, std::string_view mode,
                                 const Clock& clock) {
  // 1-2. Mode and address.
  if (mode != "ca" && mode != "selfsigned") return Fail("mode must be ca or selfsigned");
  auto ip = net::IpAddress::Parse(address);
  if (!ip) return Fail("literal server IP required");

  // 3-4. The folder, and never a second certificate over the first.
  if (auto made = files::MakeDirs(directory, files::Access::Secret); !made) return Fail(made.error());
  const std::string bundlePath = files::JoinPath(directory, kLocalBundleFile);
  auto absent = files::NotExists(bundlePath);
  // A check that itself fails is treated like an existing bundle. This runs before any key is made
  // or written, so a refused call leaves the earlier files as they were.
  if (!absent || !*absent) return Fail("existing certificate retained");

  // 5. Server key and lifetime.
  const std::int64_t now = clock.UnixSeconds();
  const auto serverKey = crypto::EcdsaP256Key::Generate();
  const certificateSpec server{.commonName = "VINU Home",
                               .ipAddress = std::string(address),
                               .notBefore = now - kBackdateSeconds,
                               .notAfter = AddCalendarYears(now, kServerYears)};

  // 6. The authority, or none.
  LocalTrust trust;
  // Both branches below assign this, so the placeholder error does not reach the caller.
  Result<X509Ptr> cert = Fail("unset");
  std::string caPem;
  if (mode == "ca") {
    const auto caKey = crypto::EcdsaP256Key::Generate();
    auto ca = issue({.commonName = "VINU Home private CA",
                     .authority = true,
                     .notBefore = server.notBefore,
                     .notAfter = AddCalendarYears(now, kAuthorityYears)},
                    caKey, nullptr, caKey);
    if (!ca) return Fail(ca.error());
    std::string caKeyPem = caKey.PrivateKeyPkcs8Pem();
    auto wroteKey = files::WriteAtomic(files::JoinPath(directory, kLocalCaKeyFile), caKeyPem, files::Access::Secret);
    // Wiped before the result is looked at, so the early return on a failed write is covered as
    // well.
    crypto::SecureWipe(caKeyPem);
    if (!wroteKey) return Fail(wroteKey.error());
    // Its failure is checked after the branches, together with the self-signed case.
    cert = issue(server, serverKey, ca->get(), caKey);
    auto der = derOf(ca->get());
    auto pem = pemOf(ca->get());
    if (!der) return Fail(der.error());
    if (!pem) return Fail(pem.error());
    trust.CA = Base64Encode(*der);
    caPem = std::move(*pem);
  } else {
    cert = issue(server, serverKey, nullptr, serverKey);
  }
  if (!cert) return Fail(cert.error());

  // 7. The bundle: certificate, then key.
  auto certPem = pemOf(cert->get());
  if (!certPem) return Fail(certPem.error());
  std::string bundle = *certPem + serverKey.PrivateKeyPkcs8Pem();
  auto wrote = files::WriteAtomic(bundlePath, bundle, files::Access::Secret);
  crypto::SecureWipe(bundle);
  if (!wrote) return Fail(wrote.error());

  // 8. The trust value.
  if (mode == "selfsigned") {
    auto der = derOf(cert->get());
    if (!der) return Fail(der.error());
    // The hash covers the whole certificate, not just its key, so any reissued certificate needs a
    // new pin.
    trust.Pin = crypto::Sha256Hex(*der);
    return trust;
  }
  if (auto w = files::WriteAtomic(files::JoinPath(directory, kLocalCaCertFile), caPem, files::Access::Secret); !w)
    return Fail(w.error());
  return trust;
}

}  // namespace vinu::home::certificates
