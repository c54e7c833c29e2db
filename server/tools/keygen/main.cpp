// vinu-keygen: room keys and invitation codes. Everything but the command line
// lives in the library, where the tests drive it.
#include <exception>
#include <iostream>

#include "core/standard_streams.h"
#include "tools/keygen/keygen.h"

int main(int argc, char** argv) {
  vinu::UseBinaryStandardStreams();
  try {
    return vinu::keygen::Run(vinu::ProgramArguments(argc, argv), std::cout, std::cerr, vinu::keygen::SystemRandom);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
