#include "core/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <exception>

#include "core/address.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/http/internal/asio.h"
#include "core/http/internal/tls_data.h"

namespace vinu::http {
namespace detail {

namespace {

std::string openSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memoryBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Every certificate of a PEM text, in order. A text with no certificate at all
// is an error, and so is a certificate block that does not parse.
Result<std::vector<X509*>> readCertificates(std::string_view pem) {
  auto bio = memoryBio(pem);
  if (!bio) return Fail(openSslError("cannot read PEM"));
  std::vector<X509*> out;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    out.push_back(cert);
  }
  const unsigned long err = ERR_peek_last_error();
  // Running out of PEM blocks is how the loop ends; anything else is damage.
  const bool cleanEnd = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  if (err != 0 && !cleanEnd) {
    for (auto* c : out) X509_free(c);
    return Fail(openSslError("invalid certificate PEM"));
  }
  ERR_clear_error();
  if (out.empty()) return Fail("no certificate found");
  return out;
}

// The index under which a server context keeps its certificate chooser.
int chooserIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<CertificateChooser*>(ptr);
      });
  return index;
}

// Runs inside each handshake: asks the chooser for this handshake's
// certificate. Returning 0 aborts this handshake alone.
int chooseCertificate(SSL* ssl, void*) {
  auto* ctx = SSL_get_SSL_CTX(ssl);
  auto* chooser = static_cast<CertificateChooser*>(SSL_CTX_get_ex_data(ctx, chooserIndex()));
  if (chooser == nullptr || !*chooser) return 0;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  Result<std::shared_ptr<const TlsCertificate>> chosen = Fail("no certificate");
  try {
    chosen = (*chooser)(sni != nullptr ? std::string_view(sni) : std::string_view());
  } catch (const std::exception&) {
    return 0;
  }
  if (!chosen || !*chosen) return 0;
  const auto& data = (*chosen)->data();
  if (SSL_use_certificate(ssl, data.leaf) != 1 || SSL_use_PrivateKey(ssl, data.key) != 1 ||
      SSL_set1_chain(ssl, data.chain) != 1) {
    ERR_clear_error();
    return 0;
  }
  return 1;
}

void requireModernTls(asio::ssl::context& ctx) {
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
}

}  // namespace

Result<std::unique_ptr<asio::ssl::context>> MakeServerTlsContext(const TlsServerConfig& config) {
  if (static_cast<bool>(config.certificate) == static_cast<bool>(config.chooseCertificate))
    return Fail("tls: exactly one of certificate and chooser must be set");
  try {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    requireModernTls(*ctx);
    SSL_CTX* native = ctx->native_handle();
    if (config.certificate) {
      const auto& data = config.certificate->data();
      if (SSL_CTX_use_certificate(native, data.leaf) != 1 || SSL_CTX_use_PrivateKey(native, data.key) != 1 ||
          SSL_CTX_set1_chain(native, data.chain) != 1)
        return Fail(openSslError("tls: cannot use certificate"));
    } else {
      SSL_CTX_set_ex_data(native, chooserIndex(), new CertificateChooser(config.chooseCertificate));
      SSL_CTX_set_cert_cb(native, chooseCertificate, nullptr);
    }
    return ctx;
  } catch (const std::exception& e) {
    return Fail(std::string("tls: ") + e.what());
  }
}

Result<std::unique_ptr<asio::ssl::context>> MakeClientTlsContext(const std::optional<TlsRoots>& roots) {
  try {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    requireModernTls(*ctx);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    if (!roots || roots->IsSystem()) {
      if (SSL_CTX_set_default_verify_paths(ctx->native_handle()) != 1)
        return Fail(openSslError("tls: cannot load system roots"));
    } else {
      X509_STORE* store = X509_STORE_new();
      for (X509* c : roots->data()->certs) X509_STORE_add_cert(store, c);
      ERR_clear_error();  // a duplicate certificate is harmless
      SSL_CTX_set_cert_store(ctx->native_handle(), store);
    }
    return ctx;
  } catch (const std::exception& e) {
    return Fail(std::string("tls: ") + e.what());
  }
}

Result<void> PrepareClientTls(TlsStream& stream, const std::string& host) {
  SSL* ssl = stream.native_handle();
  if (net::IpAddress::Parse(host)) {
    // Certificates name IP addresses in their own SAN entries; SNI carries names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return Fail(openSslError("tls: bad IP address"));
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
    return Fail(openSslError("tls: bad host name"));
  return {};
}

}  // namespace detail

TlsCertificate::TlsCertificate(std::unique_ptr<detail::CertificateData> data) : data_(std::move(data)) {}
TlsCertificate::~TlsCertificate() = default;

Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::FromPem(std::string_view chainPem,
                                                                      std::string_view keyPem) {
  auto certs = detail::readCertificates(chainPem);
  if (!certs) return Fail(certs.error());
  auto data = std::make_unique<detail::CertificateData>();
  data->leaf = (*certs)[0];
  data->chain = sk_X509_new_null();
  for (std::size_t i = 1; i < certs->size(); ++i) sk_X509_push(data->chain, (*certs)[i]);

  auto bio = detail::memoryBio(keyPem);
  data->key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (data->key == nullptr) return Fail(detail::openSslError("invalid private key"));
  if (X509_check_private_key(data->leaf, data->key) != 1)
    return Fail(detail::openSslError("private key does not match certificate"));
  return std::shared_ptr<const TlsCertificate>(new TlsCertificate(std::move(data)));
}

Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::FromFiles(const std::string& chainFile,
                                                                        const std::string& keyFile) {
  constexpr std::size_t kMaxPem = 1 << 20;
  auto chain = files::ReadFileLimited(chainFile, kMaxPem);
  if (!chain) return Fail(chain.error());
  auto key = files::ReadFileLimited(keyFile, kMaxPem);
  if (!key) return Fail(key.error());
  auto cert = FromPem(*chain, *key);
  crypto::SecureWipe(*key);
  return cert;
}

TlsRoots TlsRoots::System() { return TlsRoots(); }

Result<TlsRoots> TlsRoots::FromPem(std::string_view pem) {
  auto certs = detail::readCertificates(pem);
  if (!certs) return Fail(certs.error());
  auto data = std::make_shared<detail::RootsData>();
  data->certs = std::move(*certs);
  TlsRoots roots;
  roots.data_ = std::move(data);
  return roots;
}

}  // namespace vinu::http
