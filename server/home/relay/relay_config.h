// The TURN relay's settings: the "turn" record of home.json. The installation
// checks them when it loads, before any socket is opened, and the relay checks
// them again when it starts.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace vinu::home::relay {

struct Config {
  std::string Listen;    // "listen": control address (IP literal and port), UDP and TCP
  std::string PublicIP;  // "public_ip": the IPv4 address advertised as relay address
  std::int64_t MinPort = 0;         // "min_port": first UDP relay port
  std::int64_t MaxPort = 0;         // "max_port": last UDP relay port
  std::int64_t MaxAllocations = 0;  // "max_allocations": most allocations open at once
};

// Checks the control address and public IP first ("invalid TURN listen/public
// IPv4"), then the relay port range and the allocation limit ("invalid TURN
// relay port range/allocation limit").
Result<void> Validate(const Config& cfg);

// The port text of Listen, or empty when it does not split.
std::string ListenPort(const Config& cfg);

}  // namespace vinu::home::relay
