// vinu-messenger: the room's device relay. Configured by environment variables
// only; the first argument may ask for the version or a health probe.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "core/build_stamp.h"
#include "core/env.h"
#include "core/probe.h"
#include "core/standard_streams.h"
#include "messenger/service.h"

int main(int argc, char** argv) {
  vinu::UseBinaryStandardStreams();
  using namespace vinu;
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-version" || first == "--version") {
    std::fputs(build::VersionLine("vinu-messenger").c_str(), stdout);
    return 0;
  }
  auto env = ProcessEnvironment();
  if (first == "-health" || first == "--health") {
    auto addr = net::LocalDialAddress(EnvText(env, "LISTEN_ADDR"));
    if (addr.empty()) addr = "127.0.0.1:8080";
    return net::ProbeTcp(addr, std::chrono::seconds(2)) ? 0 : 1;
  }
  return messenger::Run(env);
}
