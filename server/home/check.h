// Everything the installation needs before it may start, checked in order:
// configuration, certificate and secrets, the backend programs, the ports.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "home/config.h"
#include "home/reserved_ports.h"

namespace vinu::home {

struct checkedInstallation {
  installation inst;
  reservedListeners listeners;
};

// loadInstallation, then the backend programs in bin_dir ("missing backend
// executable: " and the program's name), then reserveAddresses. The listeners
// stay open in the result.
Result<checkedInstallation> checkInstallation(const std::string& configPath, const Clock& clock);

}  // namespace vinu::home
