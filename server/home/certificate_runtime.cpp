/*
 * Renews an installation's certificate, once from its configuration file or repeatedly until
 * stopped. renewConfiguration resolves the configured paths and has certificateManager build a
 * manager for a single Renew, while certificateLoop works on a manager its caller owns and records
 * the outcome of each check.
 */
#include "home/certificate_runtime.h"

#include "core/files.h"
#include "core/json_writer.h"
#include "core/url.h"

namespace vinu::home {

std::unique_ptr<certificates::Manager> certificateManager(const Config& cfg, const std::string& publicHost,
                                                          const Clock& clock,
                                                          const certificates::acmePolicy* testPolicy) {
  // Acme is dereferenced unchecked, so a caller must know it is set; renewConfiguration returns
  // early without it.
  auto m = certificates::New(publicHost, cfg.DataDir, cfg.CertFile, *cfg.Acme);
  // Only the address is kept, so the clock must outlive the manager.
  m->clock = &clock;
  if (testPolicy != nullptr) m->policy = *testPolicy;
  return m;
}

Result<void> renewConfiguration(const std::string& configPath, const Clock& clock,
                                const certificates::acmePolicy* testPolicy) {
  // 1-2.
  auto cfg = readConfig(configPath);
  if (!cfg) return Fail(cfg.error());
  if (!cfg->Acme) return {};
  // 3. Paths as the running installation reads them.
  auto base = ConfigDirectory(configPath);
  if (!base) return Fail(base.error());
  cfg->DataDir = ResolvePath(*base, cfg->DataDir);
  cfg->CertFile = ResolvePath(*base, cfg->CertFile);
  cfg->KeyFile = ResolvePath(*base, cfg->KeyFile);
  // 4. A renewal replaces one file; a separate key file would fall out of step.
  if (cfg->CertFile != cfg->KeyFile) return Fail("automatic TLS requires a single certificate/key bundle");
  // 5.
  auto url = net::ParseUrl(cfg->PublicURL);
  // A URL that does not parse becomes an empty host and goes on to the manager instead of failing
  // here.
  const std::string host = url ? url->Hostname() : std::string();
  return certificateManager(*cfg, host, clock, testPolicy)->Renew(false);
}

void certificateLoop(const stopSignal& stop, certificates::Manager& manager, const std::string& dataDir,
                     std::chrono::milliseconds period) {
  while (!stop.WaitFor(period)) {
    const bool renewed = manager.Renew(false).has_value();
    json::Writer w;
    w.BeginObject().Member("checked_at", FormatRfc3339(manager.clock->Now(), Zone::Utc, Fraction::None));
    // Loading after Renew reports the certificate now in place, which after a failed renewal is
    // the old one; if none loads, not_after is left out.
    if (auto cert = manager.Load())
      w.Member("not_after", FormatRfc3339(FromUnixSeconds((*cert)->LeafValidity().notAfter), Zone::Utc));
    w.Member("renewal_ok", renewed).EndObject();
    // Only a status for the operator: a failed write waits for the next hour.
    (void)files::WriteAtomic(files::JoinPath(dataDir, kCertificateStatusFile), w.str(), files::Access::Secret);
  }
}

}  // namespace vinu::home
