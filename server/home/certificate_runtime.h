// The ACME certificate in vinu-home's own operations: -certificate-renew (and
// the renewal before a run), and the hourly check while the installation runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "home/certificates/acme_manager.h"
#include "home/config.h"
#include "home/stop_signal.h"

namespace vinu::home {

// The manager for an installation's configuration: the public URL's IP, the
// data folder and cert_file as the bundle. testPolicy replaces the product's
// rules in tests against a local authority; the program never passes one.
std::unique_ptr<certificates::Manager> certificateManager(const Config& cfg, const std::string& publicHost,
                                                          const Clock& clock,
                                                          const certificates::acmePolicy* testPolicy = nullptr);

// -certificate-renew: nothing without an "acme" record; otherwise one Renew,
// which contacts the authority only when the certificate is missing or due.
Result<void> renewConfiguration(const std::string& configPath, const Clock& clock = SystemClock::Instance(),
                                const certificates::acmePolicy* testPolicy = nullptr);

inline constexpr std::string_view kCertificateStatusFile = "certificate-status.json";

// Every period (first one period after the start) until stop fires: Renew,
// then <data folder>/certificate-status.json with the time of the check, the
// certificate's end and whether the renewal succeeded.
void certificateLoop(const stopSignal& stop, certificates::Manager& manager, const std::string& dataDir,
                     std::chrono::milliseconds period = std::chrono::hours(1));

}  // namespace vinu::home
