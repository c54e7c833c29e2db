// A WebSocket test client that speaks the framing by hand on a RawConn, so a
// test can refuse to answer pings, stop reading, send oversized or binary
// messages and tell a close frame from a connection that just ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/testing/raw_conn.h"

namespace vinu::http::testing {

enum Opcode : int { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct WsFrame {
  int opcode = 0;
  bool fin = true;
  std::string payload;
  // For close frames: the code (0 when the payload is empty) and the reason.
  std::uint16_t CloseCode() const;
  std::string CloseReason() const;
};

class WsTestClient {
 public:
  // Upgrades GET path; fails with the server's status line when refused.
  static Result<WsTestClient> Connect(std::uint16_t port, std::string_view path,
                                      std::optional<RawTlsOptions> tls = std::nullopt);

  Result<void> SendFrame(int opcode, std::string_view payload, bool fin = true);
  // One masked client frame as bytes, for tests that send several in one write.
  static std::string Frame(int opcode, std::string_view payload, bool fin = true);
  Result<void> SendText(std::string_view text) { return SendFrame(kText, text); }
  Result<void> SendBinary(std::string_view data) { return SendFrame(kBinary, data); }
  Result<void> SendClose(std::uint16_t code, std::string_view reason);

  // One frame; the error "closed" when the connection ended, "timeout" when
  // nothing came in time.
  Result<WsFrame> ReadFrame(Millis within);
  // The next text, binary or close frame; pings on the way are answered with
  // pongs unless answerPings is false (then they are skipped silently).
  Result<WsFrame> ReadMessage(Millis within, bool answerPings = true);

  RawConn& conn() { return conn_; }
  const std::string& handshake() const { return handshake_; }

 private:
  explicit WsTestClient(RawConn c) : conn_(std::move(c)) {}
  RawConn conn_;
  std::string handshake_;
};

}  // namespace vinu::http::testing
