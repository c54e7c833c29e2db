// -connection-check: from the installation's own machine, without a request
// to the outside network and without reading a room secret, is the running
// installation answering HTTPS on its public port with a certificate that a
// device elsewhere would trust for the public IP, and do both backends accept
// connections?
#pragma once

#include <iosfwd>
#include <string>

#include "core/error.h"

namespace vinu::home {

// Prints the JSON report on out after a passed check; returns the first
// failure otherwise (nothing printed).
Result<void> connectionCheck(const std::string& configPath, std::ostream& out);

}  // namespace vinu::home
