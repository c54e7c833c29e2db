// vinu-home: the installation supervisor. Everything but the command line
// lives in the library, where the tests drive it.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/standard_streams.h"
#include "home/cli.h"
#include "home/platform.h"

int main(int argc, char** argv) {
  vinu::UseBinaryStandardStreams();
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
