/*
 * Resolves the responder's port and refuses ACME settings that lack what issuance requires.
 */
#include "home/certificates/acme_config.h"

namespace vinu::home::certificates {

std::int64_t LocalHTTPPort(const Config& cfg) { return cfg.HTTPPort == 0 ? 80 : cfg.HTTPPort; }

Result<void> Validate(const Config& cfg) {
  // Negative ports fail first; 0 becomes 80 and passes, while 65536 is refused.
  if (cfg.HTTPPort < 0 || LocalHTTPPort(cfg) > 65535) return Fail("invalid ACME local HTTP port");
  const bool approved = cfg.Directory == kProductionDirectory || cfg.Directory == kStagingDirectory;
  if (!approved || cfg.Email.empty() || !cfg.AcceptTerms)
    return Fail("ACME requires email, explicit terms acceptance and approved directory");
  return {};
}

}  // namespace vinu::home::certificates
