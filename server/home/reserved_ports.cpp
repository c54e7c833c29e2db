#include "home/reserved_ports.h"

namespace vinu::home {

Result<reservedListeners> reserveAddresses(const Config& cfg) {
  reservedListeners held;
  const std::pair<const std::string*, platform::tcpListener*> order[] = {
      {&cfg.Listen, &held.publicHttps},
      {&cfg.MessengerListen, &held.messenger},
      {&cfg.DiscoveryListen, &held.discovery},
  };
  for (const auto& [address, slot] : order) {
    // Returning drops `held`, which closes what was opened before.
    if (!platform::tcpListener::Open(*address, *slot)) return Fail("port unavailable: " + *address);
  }
  return held;
}

}  // namespace vinu::home
