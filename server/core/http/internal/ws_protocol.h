// The WebSocket wire protocol as plain functions: the opening handshake's
// checks and answer, and frame headers read from and written to bytes. Kept
// free of Asio so that every rule is tested with tables of bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/http/message.h"

namespace vinu::http::detail {

namespace opcode {
constexpr int kContinuation = 0x0;
constexpr int kText = 0x1;
constexpr int kBinary = 0x2;
constexpr int kClose = 0x8;
constexpr int kPing = 0x9;
constexpr int kPong = 0xA;
}  // namespace opcode

namespace closecode {
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kTooBig = 1009;
}  // namespace closecode

// Checks an upgrade request (GET, HTTP/1.1, "Connection: upgrade",
// "Upgrade: websocket", version 13, a key of 16 bytes) and gives the
// "Sec-WebSocket-Accept" value, or the refusal to send instead. Subprotocols
// and extensions the client offers are ignored (none is ever agreed) and any
// Origin is accepted.
struct UpgradeRefusal {
  Response response;
};
std::variant<std::string, UpgradeRefusal> CheckUpgrade(const Request& request);

// The 101 answer with the accept value and the extra headers.
std::string SwitchingProtocols(std::string_view accept, const Headers& extra);

struct FrameHeader {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t length = 0;
  std::size_t size = 0;  // bytes of the header itself
};

enum class HeaderStatus { NeedMore, Ok, Bad };

// Reads a frame header sent by a client. Bad for reserved bits, unknown
// opcodes, unmasked frames, fragmented or long control frames and lengths
// with the top bit set.
HeaderStatus ParseClientHeader(std::string_view bytes, FrameHeader& out);

// XORs data with the mask, starting at byte `offset` of the payload.
void Unmask(char* data, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::size_t offset);

// Writes the header of one unmasked final frame (what a server sends) and
// gives its size (2, 4 or 10 bytes).
std::size_t EncodeServerHeader(std::array<char, 10>& out, int opcode, std::uint64_t length);

// The payload of a close frame: the code in network order and the reason.
std::string ClosePayload(std::uint16_t code, std::string_view reason);

}  // namespace vinu::http::detail
