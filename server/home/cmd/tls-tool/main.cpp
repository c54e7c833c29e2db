// vinu-tls-tool: the command line lives in the library, where the tests drive it.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/standard_streams.h"
#include "home/cmd/tls-tool/tls_tool.h"

int main(int argc, char** argv) {
  vinu::UseBinaryStandardStreams();
  try {
    const std::vector<std::string> args = vinu::ProgramArguments(argc, argv);
    return vinu::home::tlstool::Run(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
