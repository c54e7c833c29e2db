// Questions about a loaded certificate's leaf that configuration checks ask;
// kept apart from tls.cpp so that they compile without Asio.
#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/address.h"
#include "core/http/internal/tls_data.h"
#include "core/http/tls.h"

namespace vinu::http {
namespace {

// Seconds since the Unix epoch of an ASN.1 time; OpenSSL does the calendar
// arithmetic, so no platform time conversion is involved.
std::int64_t unixSeconds(const ASN1_TIME* t) {
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> epoch(ASN1_TIME_set(nullptr, 0), ASN1_TIME_free);
  int days = 0, seconds = 0;
  if (!epoch || t == nullptr || ASN1_TIME_diff(&days, &seconds, epoch.get(), t) != 1) return 0;
  return static_cast<std::int64_t>(days) * 86400 + seconds;
}

bool checkIp(X509* leaf, const std::string& text) {
  return X509_check_ip_asc(leaf, text.c_str(), 0) == 1;
}

}  // namespace

bool TlsCertificate::LeafCoversIp(std::string_view ip) const {
  auto parsed = net::IpAddress::Parse(ip);
  if (!parsed) return false;
  // A certificate lists IPv4 addresses in 4 bytes; an IPv4-mapped literal names
  // the same host, so both spellings are tried.
  if (parsed->Is4()) {
    const auto b = parsed->Bytes4();
    const std::string dotted = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                               std::to_string(b[3]);
    if (checkIp(data_->leaf, dotted)) return true;
    return checkIp(data_->leaf, "::ffff:" + dotted);
  }
  return checkIp(data_->leaf, parsed->ToString());
}

TlsCertificate::Validity TlsCertificate::LeafValidity() const {
  return {.notBefore = unixSeconds(X509_get0_notBefore(data_->leaf)),
          .notAfter = unixSeconds(X509_get0_notAfter(data_->leaf))};
}

}  // namespace vinu::http
