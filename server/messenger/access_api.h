// The access API on "POST /api/v1/access": signed requests by which devices
// claim the room, ask to join, and the owner (or, under the cascade policy, an
// approved device) manages devices, invitations and the two policies.
#pragma once

#include <optional>

#include "core/clock.h"
#include "core/http/message.h"
#include "messenger/access.h"
#include "messenger/hub.h"
#include "messenger/settings.h"

namespace vinu::messenger {

// Bodies above this are refused before they are parsed.
constexpr std::size_t kAccessBodyLimit = 16'384;
constexpr std::size_t kAccessDataLimit = 8'192;
// Requests the whole messenger serves per Unix second.
constexpr std::int64_t kAccessRatePerSecond = 64;
constexpr std::int64_t kAccessWindowSec = 90;

// Handles one request. Without a store every request is answered 404. The hub
// is told of admitted and revoked devices after the store's lock is released.
http::Response handleAccess(accessStore* store, hub& h, const settings& s, const Clock& clock,
                            const http::Request& request);

// handleAccess in two halves. The gate counts the request and gives the
// answer when there is no store or the second's budget is spent; it never
// waits for the disk, so it may run on a connection's own thread. The rest
// handles a request the gate let through and may wait for a save.
std::optional<http::Response> accessGate(accessStore* store, const Clock& clock);
http::Response handleAdmittedAccess(accessStore& store, hub& h, const settings& s, const Clock& clock,
                                    const http::Request& request);

}  // namespace vinu::messenger
