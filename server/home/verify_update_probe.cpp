// For tests: the -verify-update operation with a trust bundle given on the
// command line instead of built in, so that a test can sign a package with a
// throw-away key. Never installed; the product only trusts its built-in keys.
//
//   vinu_verify_update_probe <trust bundle> <home.json> <package root>
#include <iostream>

#include "home/verify_update.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vinu_verify_update_probe <trust bundle> <home.json> <package root>\n";
    return 2;
  }
  auto done = vinu::home::verifyUpdate(argv[2], argv[3], argv[1], vinu::SystemClock::Instance(), std::cout);
  if (!done) {
    std::cerr << done.error().text() << "\n";
    return 1;
  }
  return 0;
}
