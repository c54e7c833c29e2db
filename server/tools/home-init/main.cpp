// vinu-home-init: creates an installation folder. The work is in the library.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/standard_streams.h"
#include "home/platform.h"
#include "tools/home-init/home_init.h"

int main(int argc, char** argv) {
  vinu::UseBinaryStandardStreams();
  try {
    const std::vector<std::string> args = vinu::ProgramArguments(argc, argv);
    return vinu::homeinit::Run(args, std::cout, std::cerr, vinu::home::platform::ProgramDirectory(),
                               vinu::SystemClock::Instance(), vinu::keygen::SystemRandom);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
