#include "home/verify_update.h"

#include <ostream>

#include "home/config.h"
#include "home/distribution/distribution.h"

namespace vinu::home {

Result<void> verifyUpdate(const std::string& configPath, const std::string& packageRoot, std::string_view trustBundle,
                          const Clock& clock, std::ostream& out) {
  // 1. The installation's configuration must read.
  if (auto cfg = readConfig(configPath); !cfg) return Fail(cfg.error());
  // 2. Keys to trust; an engineering build has none and verifies nothing.
  auto keys = distribution::ParseTrustBundle(trustBundle);
  if (!keys) return Fail(keys.error());
  if (keys->empty()) return Fail("engineering build has no commercial update trust keys");
  // 3. The package.
  auto manifest = distribution::Verify(packageRoot, *keys, clock.UnixSeconds());
  if (!manifest) return Fail(manifest.error());
  // 4. What was verified.
  out << "Release " << manifest->Version << " verified: " << manifest->Files.size()
      << " files match the signed manifest; no room keys were regenerated.\n";
  return {};
}

}  // namespace vinu::home
