// vinu-tls-tool: the command line lives in the library, where the tests drive it.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "home/cmd/tls-tool/tls_tool.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vinu::home::tlstool::Run(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
