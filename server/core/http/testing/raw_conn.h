// A blocking test client on plain sockets (optionally with TLS through
// OpenSSL), for tests that must see exactly what goes over the wire: partial
// requests, oversized heads, connections closed without a goodbye, WebSocket
// frames and pings. Every read waits at most a given time, so a test fails
// instead of hanging.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sockets.h"

namespace vinu::http::testing {

using Millis = std::chrono::milliseconds;

struct RawTlsOptions {
  std::string rootsPem;    // trusted roots; empty: no verification
  std::string serverName;  // SNI and the name to verify; empty: none
  int maxVersion = 0;      // e.g. TLS1_1_VERSION to offer only older versions
};

class RawConn {
 public:
  static Result<RawConn> Connect(std::uint16_t port, std::optional<RawTlsOptions> tls = std::nullopt);
  // The next connection a listening socket (as BindLoopback makes) receives.
  static Result<RawConn> Accept(net::NativeSocket listener);
  RawConn(RawConn&&) noexcept;
  RawConn& operator=(RawConn&&) noexcept;
  ~RawConn();

  Result<void> Send(std::string_view bytes);
  // Reads what is available (at least one byte) within the time; "" at the
  // end of the stream; an error on time-out ("timeout") or a reset.
  Result<std::string> ReadSome(Millis within);
  // Reads until the text contains marker; returns everything read so far
  // (bytes after the marker stay in the internal buffer for later reads).
  Result<std::string> ReadUntil(std::string_view marker, Millis within);
  // Exactly n bytes.
  Result<std::string> ReadExactly(std::size_t n, Millis within);
  // Everything until the peer closes.
  Result<std::string> ReadToEnd(Millis within);
  // True when the peer closed (end of stream or reset) within the time,
  // discarding any data that arrives first.
  bool WaitClosed(Millis within);

  // Shrinks the kernel's receive buffer, so that a test reader that stops
  // reading makes the server's writes block quickly.
  void ShrinkReceiveBuffer(int bytes);
  void CloseWrite();
  // The port of this end of the connection.
  std::uint16_t LocalPort() const;
  // The certificate the server presented (PEM), empty without TLS.
  std::string PeerCertificatePem() const;

 private:
  RawConn() = default;
  Result<std::string> readMore(Millis within);
  net::NativeSocket fd_ = net::kNoSocket;
  void* ssl_ = nullptr;  // SSL*
  void* ctx_ = nullptr;  // SSL_CTX*
  std::string pending_;
};

// A TCP socket bound to 127.0.0.1 on a free port; listening unless told not
// to (a bound socket that never listens makes a port nobody answers on, as
// long as it stays open). The caller owns the socket (net::CloseSocket).
struct LoopbackSocket {
  net::NativeSocket fd = net::kNoSocket;
  std::uint16_t port = 0;
};
LoopbackSocket BindLoopback(bool listen = true);

// One parsed HTTP response read from a RawConn.
struct RawResponse {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  std::string Header(std::string_view name) const;
};
// Reads one response whose body is framed by Content-Length (or absent).
Result<RawResponse> ReadResponse(RawConn& conn, Millis within, bool headRequest = false);

}  // namespace vinu::http::testing
