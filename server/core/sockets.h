// The few socket calls that differ between POSIX and Windows, for the code
// that works on sockets below Asio (the health probe, handing a listening
// socket to a server, test clients). Written once per system in
// sockets_posix.cpp and sockets_windows.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/socket_headers.h"

namespace vinu::net {

// A socket as the system names it: a descriptor on POSIX, a SOCKET on Windows.
using NativeSocket = std::intptr_t;
constexpr NativeSocket kNoSocket = -1;

// Makes the socket library usable by this process: Winsock wants WSAStartup
// before its first call, and a probe or a test may come before anything else
// set it up. True when sockets can be used; nothing to do on POSIX.
bool StartSockets();

// The type the system's socket calls take (int, SOCKET), for calls made directly.
using SystemSocket = decltype(::socket(0, 0, 0));
inline SystemSocket AsSystem(NativeSocket s) { return static_cast<SystemSocket>(s); }

void CloseSocket(NativeSocket s);
void ShutdownWrite(NativeSocket s);

// Waits until s has something to read (data, the end, an error); false on time-out.
bool WaitReadable(NativeSocket s, std::chrono::milliseconds within);

// send() without a SIGPIPE for a peer that went away (POSIX); bytes sent or -1.
long SendSome(NativeSocket s, const char* data, std::size_t size);

// What the last failing socket call on this thread ran into.
enum class SocketFailure { Interrupted, Reset, Other };
SocketFailure LastSocketFailure();
std::string LastSocketErrorText();

// Sets how a listening socket shares its address, before bind. POSIX:
// SO_REUSEADDR, so that a restarted server binds while connections of the
// previous one linger in TIME_WAIT. Windows: SO_EXCLUSIVEADDRUSE, because
// there SO_REUSEADDR would let a second socket take over a port in use, and
// lingering connections do not block a new listener anyway.
bool PrepareListener(NativeSocket s);

// Opens one non-blocking TCP connection to ai and waits for it until deadline;
// the system's words when it did not connect ("i/o timeout" when the time ran
// out). The socket is closed again either way.
Result<void> ConnectWithin(const addrinfo* ai, std::chrono::steady_clock::time_point deadline);

}  // namespace vinu::net
