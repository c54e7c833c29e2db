// The in-process TURN relay of vinu-home: Start opens the control sockets and
// runs the relay on its own thread until the returned server is closed.
#pragma once

#include <memory>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "home/relay/relay_config.h"
#include "home/relay/turn_server.h"

namespace vinu::home::relay {

class RunningRelay {
 public:
  virtual ~RunningRelay() = default;
  // Stops the relay: the control sockets and every allocation's port are
  // closed when it returns. Later calls do nothing. The destructor closes too.
  virtual void Close() = 0;
  virtual RelayStats Stats() = 0;
};

// 1. the configuration's Validate error; 2. "TURN secret is missing" for a
// secret shorter than 32 bytes; 3. the socket error when the UDP socket or the
// TCP listener on Listen cannot be opened.
Result<std::unique_ptr<RunningRelay>> Start(const Config& cfg, std::string_view secret,
                                            const Clock& clock = SystemClock::Instance());

}  // namespace vinu::home::relay
