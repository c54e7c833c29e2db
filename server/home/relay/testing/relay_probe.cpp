// Runs the relay as vinu-home would, for tests and benchmarks driven from
// outside (coturn's clients): the same Start, the same policy, no hooks.
//
//   vinu_relay_probe --listen 127.0.0.1:3478 --public-ip 127.0.0.1
//       --min-port 50000 --max-port 50010 --max-allocations 4 --secret <text>
//
// Prints "ready" once the sockets are open, then answers each "stats" line on
// standard input with one line of counters; ends at "quit" or end of input.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "home/relay/relay.h"

int main(int argc, char** argv) {
  using namespace vinu::home::relay;
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  Config cfg;
  cfg.Listen = args["--listen"];
  cfg.PublicIP = args["--public-ip"];
  try {
    cfg.MinPort = std::stoll(args["--min-port"]);
    cfg.MaxPort = std::stoll(args["--max-port"]);
    cfg.MaxAllocations = std::stoll(args["--max-allocations"]);
  } catch (const std::exception&) {
    std::fprintf(stderr, "usage: vinu_relay_probe --listen A --public-ip IP --min-port N --max-port N "
                         "--max-allocations N --secret S\n");
    return 2;
  }
  auto relay = Start(cfg, args["--secret"]);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().text().c_str());
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line != "stats") continue;
    const RelayStats s = (*relay)->Stats();
    std::cout << "{\"allocations\":" << s.allocations << ",\"permissions\":" << s.permissions
              << ",\"channels\":" << s.channels << ",\"relayed_to_peers\":" << s.relayedToPeers
              << ",\"relayed_to_clients\":" << s.relayedToClients << ",\"peer_denied\":" << s.peerDenied
              << ",\"without_permission\":" << s.withoutPermission << ",\"unbound_channel\":" << s.unboundChannel
              << ",\"unauthenticated\":" << s.unauthenticated << "}" << std::endl;
  }
  (*relay)->Close();
  return 0;
}
