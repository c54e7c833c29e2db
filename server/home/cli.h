// The vinu-home command line: one operation per run, chosen by the first option
// that applies in a fixed order; without one, the installation runs.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "core/clock.h"
#include "home/distribution/distribution.h"

namespace vinu::home {

struct runContext {
  const Clock* clock = &SystemClock::Instance();
  // The folder of the running program, where a restore points bin_dir.
  std::string programDir;
  // The release keys this build trusts (empty in an engineering build).
  std::string trustBundle = std::string(distribution::BuildTrustBundle());
};

// args excludes the program name. Returns the exit status: 0 done, 1 failed
// (one line on err), 2 bad command line (error and usage on err).
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err, const runContext& ctx);

// "VINUHome", or "VINUHomeTest-" followed by a lower-case UUID.
bool ValidServiceName(std::string_view name);

}  // namespace vinu::home
