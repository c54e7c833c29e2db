// vinu-home: the installation supervisor. Everything but the command line
// lives in the library, where the tests drive it.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/process_limits.h"
#include "core/standard_streams.h"
#include "home/cli.h"
#include "home/platform.h"

int main(int argc, char** argv) {
  vinu::UseBinaryStandardStreams();
  // The public gateway holds one descriptor per client connection and another
  // per proxied one; a soft limit of 1024 would refuse clients long before the
  // memory runs out. The backends raise their own.
  vinu::RaiseOpenFileLimit();
  try {
    const std::vector<std::string> args = vinu::ProgramArguments(argc, argv);
    vinu::home::runContext ctx;
    ctx.programDir = vinu::home::platform::ProgramDirectory();
    return vinu::home::Run(args, std::cout, std::cerr, ctx);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
