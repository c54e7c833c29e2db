// Running an installation: one supervisor per data folder, the TURN relay in
// process, vinu-discovery and vinu-messenger as children configured only by
// their environment, the public HTTPS gateway in front of them, and an
// orderly stop in a fixed order. A backend that dies stops the whole
// installation, so that whatever started it (the operator, the service
// manager) sees the failure and decides.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "home/certificates/acme_manager.h"
#include "home/config.h"
#include "home/platform.h"
#include "home/reserved_ports.h"
#include "home/stop_signal.h"

namespace vinu::home {

// How long a backend may take to accept its first TCP connection.
struct readinessLimits {
  std::chrono::milliseconds deadline{10000};
  std::chrono::milliseconds tick{50};
  std::chrono::milliseconds attempt{100};
};

// How many event loops the gateway runs on a machine with `processors`: two
// in five of them, and never fewer than two. The gateway shares the PC with
// the messenger and the directory it fronts, each running a loop per
// processor. With a loop of its own per processor too, each loop served only
// a few connections, slept and woke for nearly every request, and waited for
// a processor behind the backends' threads: on 15 processors, lookups through
// 15 loops cost 41 µs of processor time each at a p99 of about 4 ms. Of 5, 6,
// 7, 8, 12 and 15 loops, 6 gave the most lookups per second, at a p99 under
// 1 ms; a room's fan-out at the messenger's limit queued more often with 6
// than with 15 (docs/PERFORMANCE.md).
unsigned gatewayLoops(unsigned processors);

struct supervisorOptions {
  readinessLimits readiness;
  // How long open connections may finish after a stop request.
  std::chrono::milliseconds drain{3000};
  // Gateway threads; 0 is gatewayLoops(UsableProcessors()).
  unsigned threads = 0;
  // Where the ready line goes.
  std::ostream* out = nullptr;
  // The supervisor's own environment, from which the system variables are
  // passed on.
  Environment environment = ProcessEnvironment();
  // For the certificate's validity and its renewal.
  const Clock* clock = &SystemClock::Instance();
  // Tests against a local ACME authority replace the product's rules here.
  const certificates::acmePolicy* acmeTestPolicy = nullptr;
  // How often the ACME certificate is checked.
  std::chrono::milliseconds certificateCheck = std::chrono::hours(1);
};

// Waits until a TCP connection to address succeeds. Errors: "backend startup
// timed out", or the signal's reason when it fires first.
Result<void> ready(const stopSignal& signal, std::string_view address, const readinessLimits& limits = {});

// The system variables a backend keeps, as NAME=value, in a fixed order; only
// those set to a non-empty value.
std::vector<std::string> systemEnv(const Environment& env);
// vinu-discovery's environment.
std::vector<std::string> discoveryEnv(const installation& inst, const Environment& env);
// vinu-messenger's environment. It holds secrets: wipe it after use.
std::vector<std::string> backendEnv(const installation& inst, const Environment& env);

// The lock that keeps a second supervisor (or a backup, or a restore) off a
// data folder while one serves it.
Result<platform::instanceLock> instanceGuard(const installation& inst);
// The same for the installation whose data folder this is.
Result<platform::instanceLock> instanceGuard(const std::string& dataDir);

// Runs the installation until parent fires (no error) or something fails (the
// first failure). started runs once the installation serves. Every reserved
// listener is closed when it returns.
Result<void> runWithReady(const stopSignal& parent, const installation& inst, reservedListeners& listeners,
                          const std::function<void()>& started, const supervisorOptions& options = {});

}  // namespace vinu::home
