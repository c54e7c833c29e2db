// The three TCP ports of an installation, held from the check before start-up
// until each backend (or the gateway) takes its own over.
#pragma once

#include "core/error.h"
#include "home/config.h"
#include "home/platform.h"

namespace vinu::home {

struct reservedListeners {
  platform::tcpListener publicHttps;  // "listen"
  platform::tcpListener messenger;    // "messenger_listen"
  platform::tcpListener discovery;    // "discovery_listen"

  void CloseAll() {
    publicHttps.Close();
    messenger.Close();
    discovery.Close();
  }
};

// Opens the listeners in the order "listen", "messenger_listen",
// "discovery_listen"; when one cannot be opened, those already open are closed
// and the error is "port unavailable: " and the address as written.
Result<reservedListeners> reserveAddresses(const Config& cfg);

}  // namespace vinu::home
