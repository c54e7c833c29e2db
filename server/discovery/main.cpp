// vinu-discovery: the room directory. Only the first argument is looked at.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "core/build_stamp.h"
#include "core/probe.h"
#include "core/standard_streams.h"
#include "discovery/service.h"

// Answers a version or health probe and exits, or else hands the environment to discovery::Run,
// whose result becomes the exit status.
int main(int argc, char** argv) {
  vinu::UseBinaryStandardStreams();
  using namespace vinu;
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-version" || first == "--version") {
    std::fputs(build::VersionLine("vinu-discovery").c_str(), stdout);
    return 0;
  }
  auto env = ProcessEnvironment();
  if (first == "-health" || first == "--health") {
    auto addr = net::LocalDialAddress(env("LISTEN_ADDR").value_or(""));
    // Used when no dial address comes out of LISTEN_ADDR; the port matches the default listenAddr
    // ":8081" in the settings.
    if (addr.empty()) addr = "127.0.0.1:8081";
    return net::ProbeTcp(addr, std::chrono::seconds(2)) ? 0 : 1;
  }
  return discovery::Run(env);
}
