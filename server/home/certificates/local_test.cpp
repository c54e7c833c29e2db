#include "home/certificates/local.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/http/tls.h"
#include "core/test_temp_dir.h"

namespace vinu::home::certificates {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

X509Ptr firstCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

std::string commonName(X509_NAME* name) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

Bytes der(X509* cert) {
  Bytes out(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

int modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// 2028-02-29 12:00:00 UTC: five years later has no 29 February.
constexpr std::int64_t kLeapDay = 1835438400;

TEST(GenerateLocal, SelfSignedCertificateIsPinnedAndNamesOnlyTheIp) {
  vinu::testutil::TempDir tmp;
  auto clock = ManualClock::AtUnix(kLeapDay);
  const std::string dir = tmp / "state/tls";
  auto trust = GenerateLocal(dir, "203.0.113.7", "selfsigned", clock);
  ASSERT_TRUE(trust) << trust.error().text();
  EXPECT_TRUE(trust->CA.empty());
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(dir + "/tls.local.bundle.pem"), 0600);
  EXPECT_FALSE(std::filesystem::exists(dir + "/local-ca.key"));

  const std::string bundle = readAll(dir + "/tls.local.bundle.pem");
  // Certificate block first, then the PKCS#8 key, and nothing else.
  EXPECT_EQ(bundle.find("-----BEGIN CERTIFICATE-----"), 0u);
  EXPECT_NE(bundle.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  auto cert = firstCertificate(bundle);
  ASSERT_TRUE(cert);
  EXPECT_EQ(trust->Pin, crypto::Sha256Hex(der(cert.get())));
  EXPECT_EQ(commonName(X509_get_subject_name(cert.get())), "VINU Home");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "203.0.113.7", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "203.0.113.8", 0), 0);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 1);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, GEN_IPADD);
  GENERAL_NAMES_free(names);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));

  // The bundle is a key pair our TLS code takes, valid from ten minutes
  // before creation to the same time five calendar years on.
  auto loaded = http::TlsCertificate::FromPem(bundle, bundle);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->get()->LeafValidity().notBefore, kLeapDay - 600);
  auto notAfter = ParseRfc3339("2033-03-01T12:00:00Z");
  EXPECT_EQ(loaded->get()->LeafValidity().notAfter, ToUnixSeconds(*notAfter));

  // A second run keeps what is there.
  const std::string before = bundle;
  auto again = GenerateLocal(dir, "203.0.113.7", "selfsigned", clock);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "existing certificate retained");
  EXPECT_EQ(readAll(dir + "/tls.local.bundle.pem"), before);
}

TEST(GenerateLocal, AuthorityIssuesTheServerCertificate) {
  vinu::testutil::TempDir tmp;
  auto clock = ManualClock::AtUnix(kLeapDay);
  auto trust = GenerateLocal(tmp.path(), "2001:db8::7", "ca", clock);
  ASSERT_TRUE(trust) << trust.error().text();
  EXPECT_TRUE(trust->Pin.empty());
  for (const char* name : {"tls.local.bundle.pem", "local-ca.key", "local-ca.crt"})
    EXPECT_EQ(modeOf(tmp / name), 0600) << name;

  auto ca = firstCertificate(readAll(tmp / "local-ca.crt"));
  auto server = firstCertificate(readAll(tmp / "tls.local.bundle.pem"));
  ASSERT_TRUE(ca && server);
  EXPECT_EQ(trust->CA, Base64Encode(der(ca.get())));
  EXPECT_EQ(commonName(X509_get_subject_name(ca.get())), "VINU Home private CA");
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_check_ip_asc(server.get(), "2001:db8::7", 0), 1);

  // An independent verifier accepts the chain for TLS servers.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), server.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(kLeapDay));
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx.get()), "2001:db8::7");
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));

  auto caValidity = http::TlsCertificate::FromPem(readAll(tmp / "local-ca.crt"), readAll(tmp / "local-ca.key"));
  ASSERT_TRUE(caValidity);
  EXPECT_EQ(caValidity->get()->LeafValidity().notAfter, ToUnixSeconds(*ParseRfc3339("2038-03-01T12:00:00Z")));
}

TEST(GenerateLocal, RefusesBadModeAndAddressBeforeWriting) {
  vinu::testutil::TempDir tmp;
  struct Case {
    const char* address;
    const char* mode;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.7", "CA", "mode must be ca or selfsigned"},
      {"203.0.113.7", "", "mode must be ca or selfsigned"},
      {"vinu.example", "ca", "literal server IP required"},
      {"203.0.113.7:443", "selfsigned", "literal server IP required"},
  };
  for (const auto& c : cases) {
    auto r = GenerateLocal(tmp / "out", c.address, c.mode);
    ASSERT_FALSE(r) << c.address << " " << c.mode;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_FALSE(std::filesystem::exists(tmp / "out"));
  }
}

}  // namespace
}  // namespace vinu::home::certificates
