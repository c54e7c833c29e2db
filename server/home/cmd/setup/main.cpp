// VINU-Home-Setup: the launcher's work is in the library, where the tests drive it.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/build_stamp.h"
#include "core/standard_streams.h"
#include "home/cmd/setup/setup.h"
#include "home/distribution/distribution.h"
#include "home/platform.h"

// Gathers what the launcher needs from the process, namely arguments, program folder, version and
// release keys, and returns the launcher's status. The streams are switched before anything is
// written, and an escaping exception becomes an error box and status 1.
int main(int argc, char** argv) {
  vinu::UseBinaryStandardStreams();
  try {
    const std::vector<std::string> args = vinu::ProgramArguments(argc, argv);
    vinu::home::setup::launcherContext ctx{
        .packageRoot = vinu::home::platform::ProgramDirectory(),
        .version = std::string(vinu::build::Version),
        .trustBundle = std::string(vinu::home::distribution::BuildTrustBundle())};
    return vinu::home::setup::Run(args, std::cout, std::cerr, ctx);
  } catch (const std::exception& e) {
    vinu::home::platform::ShowError("VINU Home", e.what());
    return 1;
  }
}
