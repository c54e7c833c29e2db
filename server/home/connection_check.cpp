/*
 * Checks a running installation from its own machine with one HTTPS request, then a TCP connection
 * to each backend. home.json is read without the full set of installation checks, and its paths
 * are made absolute before the certificate and the trusted roots are loaded through them. The HTTP
 * client gets those roots and dials loopback, while the URL keeps the public address for
 * verification. The first failing step ends the check, so a report is printed only when all have
 * passed.
 */
#include "home/connection_check.h"

#include <chrono>
#include <ostream>

#include "core/address.h"
#include "core/files.h"
#include "core/http/client.h"
#include "core/http/tls.h"
#include "core/json_writer.h"
#include "core/probe.h"
#include "core/url.h"
#include "home/certificates/local.h"
#include "home/config.h"

namespace vinu::home {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxPemBytes = 1 << 20;

// The first certificate block of a PEM text, or empty.
std::string firstCertificate(const std::string& pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  const std::size_t from = pem.find(begin);
  if (from == std::string::npos) return {};
  // Searched from the opening marker on, so a stray closing marker earlier in the text is not
  // paired with it.
  const std::size_t to = pem.find(end, from);
  if (to == std::string::npos) return {};
  // The length includes the closing marker: from 0 and to 100 give 125 characters, as the marker
  // has 25.
  return pem.substr(from, to + end.size() - from) + "\n";
}

// 3. The roots a device of this installation trusts.
Result<http::TlsRoots> trustedRoots(const Config& cfg) {
  // Reads from DataDir, which the caller must have made absolute by now.
  if (cfg.LocalCertificate == "ca") {
    auto pem = files::ReadFileLimited(files::JoinPath(cfg.DataDir, certificates::kLocalCaCertFile), kMaxPemBytes);
    if (!pem) return Fail(pem.error());
    auto roots = http::TlsRoots::FromPem(*pem);
    if (!roots) return Fail("invalid local CA");
    return roots;
  }
  if (cfg.LocalCertificate == "selfsigned") {
    // Exactly the installation's own certificate: the pin a device holds.
    auto pem = files::ReadFileLimited(cfg.CertFile, kMaxPemBytes);
    if (!pem) return Fail(pem.error());
    return http::TlsRoots::FromPem(firstCertificate(*pem));
  }
  // Any other value, the empty one included, means the system's roots.
  return http::TlsRoots::System();
}

}  // namespace

Result<void> connectionCheck(const std::string& configPath, std::ostream& out) {
  // 1. The configuration as written; its relative paths are read from its
  // own folder, as the running installation reads them.
  auto cfg = readConfig(configPath);
  if (!cfg) return Fail(cfg.error());
  auto base = ConfigDirectory(configPath);
  if (!base) return Fail(base.error());
  cfg->DataDir = ResolvePath(*base, cfg->DataDir);
  cfg->CertFile = ResolvePath(*base, cfg->CertFile);
  cfg->KeyFile = ResolvePath(*base, cfg->KeyFile);

  // 2-3.
  auto served = http::TlsCertificate::FromFiles(cfg->CertFile, cfg->KeyFile);
  // The loaded pair is not used further; a bad certificate or key simply ends the check here.
  if (!served) return Fail(served.error());
  auto roots = trustedRoots(*cfg);
  if (!roots) return Fail(roots.error());

  // 4-6. The public URL, dialled on loopback and verified for the public IP.
  auto client = http::Client::Make({.timeout = 5s,
                                    .connectTimeout = 3s,
                                    .roots = *roots,
                                    .dialAddress = [](std::string_view, std::string_view port) {
                                      // The host is ignored and the port kept, so the request does
                                      // not depend on the network routing the public address back
                                      // to this machine.
                                      return net::JoinHostPort("127.0.0.1", port);
                                    }});
  if (!client) return Fail(client.error());
  auto answer = client->Do({.url = cfg->PublicURL + "/i/", .readBody = false});
  if (!answer) return Fail(answer.error().wrap("local HTTPS/TLS check failed"));
  if (answer->status != 200) return Fail("local HTTPS returned HTTP " + std::to_string(answer->status));

  // 7. The backends.
  for (const std::string& backend : {cfg->DiscoveryListen, cfg->MessengerListen}) {
    // An accepted connection within two seconds is enough; no request is sent to the backend.
    if (auto up = net::DialTcp(net::LocalDialAddress(backend), 2s); !up)
      return Fail(up.error().wrap("internal backend " + backend + " unavailable"));
  }

  // 8.
  json::Writer w;
  // Constants suffice here, since a failed step has already returned.
  w.BeginObject()
      .Member("backends", true)
      .Member("external_access", "not_tested")
      .Member("local_https", true)
      .Member("public_url", cfg->PublicURL)
      .EndObject();
  out << w.str() << "\n";
  return {};
}

}  // namespace vinu::home
