// VINU-Home-Setup: the program the operator starts in the unpacked package.
// It checks that the package is complete and unchanged, deals with the
// downloaded-file mark on its scripts (only with the operator's consent), and
// starts the installation wizard "Home-Setup.ps1".
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace vinu::home::setup {

struct launcherContext {
  std::string packageRoot;  // the folder of the running executable; empty when unknown
  std::string version;      // the launcher's own version, which the package must carry
  std::string trustBundle;  // release keys; empty skips the signature check
  const Clock* clock = &SystemClock::Instance();
};

// "& ([scriptblock]::Create([IO.File]::ReadAllText('<wizard>'))) -PackageRoot
// '<root>'" (and " -ValidateLayout"), with single quotes doubled inside the
// quoted texts.
std::string WizardCommand(const std::string& wizardPath, const std::string& packageRoot, bool validateLayout);
// UTF-16LE, then standard base64: what -EncodedCommand takes.
std::string EncodeCommand(std::string_view command);

// args excludes the program name. Returns the exit status.
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err, const launcherContext& ctx);

}  // namespace vinu::home::setup
