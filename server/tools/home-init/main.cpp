// vinu-home-init: creates an installation folder. The work is in the library.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "home/platform.h"
#include "tools/home-init/home_init.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vinu::homeinit::Run(args, std::cout, std::cerr, vinu::home::platform::ProgramDirectory(),
                               vinu::SystemClock::Instance(), vinu::keygen::SystemRandom);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
