// vinu-tls-tool: local TLS trust for a server without a publicly trusted
// certificate: a private authority and a server certificate, or a self-signed
// one, for its literal IP, and the trust record that vinu-keygen -tls-trust
// puts into a JSON invitation.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "core/clock.h"

namespace vinu::home::tlstool {

inline constexpr std::string_view kTrustFile = "trust.json";

// args excludes the program name. Returns 0, 1 (one line on err) or 2 (bad
// command line, with the usage).
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        const Clock& clock = SystemClock::Instance());

}  // namespace vinu::home::tlstool
