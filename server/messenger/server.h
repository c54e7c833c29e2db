// The messenger's root: settings, the hub and the life of every device
// connection on "GET /ws" (challenge, signed response, attach, reading and
// dispatch, detach).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/http/message.h"
#include "core/http/websocket.h"
#include "messenger/client_conn.h"
#include "messenger/hub.h"
#include "messenger/settings.h"

namespace vinu::messenger {

class server {
 public:
  server(const settings& s, hub& h, const Clock& clock);

  // The "GET /ws" upgrade handler: runs the whole life of a device connection.
  void serveWS(const http::Request& request, std::shared_ptr<http::WebSocket> conn);

  // Builds, remembers and sends a challenge; false when it could not be queued.
  bool sendChallenge(const std::shared_ptr<http::WebSocket>& conn);
  // Checks a handshake response against the connection's pending challenge;
  // the record of the accepted device, or null when refused.
  clientRef completeHandshake(const std::shared_ptr<http::WebSocket>& conn, std::string_view raw,
                              bool callOnly = false);
  // One "ONLINE_STATUS" message about rec to every record of the list.
  void announcePresence(const clientRef& rec, const std::vector<clientRef>& to, bool online);

  // Hands one message of an attached device to the dispatcher.
  void dispatch(const clientRef& rec, std::string_view payload);
  // Delivers the device's waiting frames from the offline mailbox.
  void drainMailbox(const clientRef& rec);

  hub& Hub() { return hub_; }
  const settings& Settings() const { return settings_; }
  const Clock& clock() const { return clock_; }

 private:
  class deviceLink;

  const settings& settings_;
  hub& hub_;
  const Clock& clock_;
};

}  // namespace vinu::messenger
