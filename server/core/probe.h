// The "-health" probe of the backends: can a TCP connection be opened to the
// address the service listens on?
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::net {

// The address a local client dials for a listen address: white space trimmed,
// and "127.0.0.1" put in front of a bare ":port".
std::string LocalDialAddress(std::string_view listenAddr);

// Opens and closes one TCP connection to host:port (names are resolved) within
// the time-out; true when it connected.
bool ProbeTcp(std::string_view hostPort, std::chrono::milliseconds timeout);
// The same with the reason when it did not connect: the resolver's or the
// system's words, "i/o timeout" when the time ran out.
Result<void> DialTcp(std::string_view hostPort, std::chrono::milliseconds timeout);

}  // namespace vinu::net
