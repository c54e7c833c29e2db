/*
 * Implements the server side of the WebSocket wire format as free functions over byte buffers,
 * with no sockets and no state kept between calls. An HTTP request is either refused or turned
 * into the accept string that the 101 answer has to carry. After that, client bytes go through the
 * header parser, and the mask it extracts is what the payload needs for unmasking. Frames in the
 * other direction get an unmasked header, and close frames a payload cut to fit.
 */
#include "core/http/internal/ws_protocol.h"

#include <openssl/sha.h>

#include <cstring>

#include "core/encoding.h"
#include "core/text.h"

namespace vinu::http::detail {
namespace {

// Fixed by RFC 6455. The client does the same hash with it, so any change here makes clients
// reject the answer.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// True when a comma-separated header lists the token, in any letter case.
bool hasToken(const Headers& headers, std::string_view name, std::string_view token) {
  // A header may occur several times and each value may hold several tokens: "keep-alive, Upgrade"
  // splits in two, and the second part matches "upgrade" once trimmed.
  for (auto value : headers.Values(name))
    for (auto part : text::Split(value, ','))
      if (text::EqualFoldAscii(text::TrimSpace(part), token)) return true;
  return false;
}

UpgradeRefusal refuse(int status) { return UpgradeRefusal{TextError(status, StatusText(status))}; }

}  // namespace

std::variant<std::string, UpgradeRefusal> CheckUpgrade(const Request& request) {
  if (request.method != "GET" || request.version != 11) return refuse(400);
  if (!hasToken(request.headers, "Connection", "upgrade") || !hasToken(request.headers, "Upgrade", "websocket"))
    return refuse(400);
  if (request.headers.Get("Sec-WebSocket-Version") != "13") {
    auto r = refuse(400);
    // Tells the client which version to retry with.
    r.response.headers.Set("Sec-WebSocket-Version", "13");
    return r;
  }
  const std::string_view key = text::TrimSpace(request.headers.Get("Sec-WebSocket-Key"));
  auto decoded = Base64Decode(key);
  // The decoded form serves only for this length check; the hash below runs over the key's base64
  // text.
  if (!decoded || decoded->size() != 16) return refuse(400);
  std::string joined(key);
  joined += kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return Base64Encode(ByteView(digest, sizeof digest));
}

// The extra headers are copied as they are, so names and values must not contain line breaks.
std::string SwitchingProtocols(std::string_view accept, const Headers& extra) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  out.append("Sec-WebSocket-Accept: ").append(accept).append("\r\n");
  for (const auto& h : extra) out.append(h.name).append(": ").append(h.value).append("\r\n");
  out.append("\r\n");
  return out;
}

// Nothing is consumed: after NeedMore, call again with the same bytes plus more. Length, size and
// mask are set only on Ok.
HeaderStatus ParseClientHeader(std::string_view bytes, FrameHeader& out) {
  if (bytes.size() < 2) return HeaderStatus::NeedMore;
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  const auto b1 = static_cast<std::uint8_t>(bytes[1]);
  out.fin = (b0 & 0x80) != 0;
  out.opcode = b0 & 0x0F;
  out.masked = (b1 & 0x80) != 0;
  // No extension was agreed, so the reserved bits must be clear.
  if ((b0 & 0x70) != 0) return HeaderStatus::Bad;
  switch (out.opcode) {
    case opcode::kContinuation:
    case opcode::kText:
    case opcode::kBinary:
    case opcode::kClose:
    case opcode::kPing:
    case opcode::kPong: break;
    default: return HeaderStatus::Bad;
  }
  // Clients must mask every frame.
  if (!out.masked) return HeaderStatus::Bad;
  std::size_t need = 2;
  std::uint64_t length = b1 & 0x7F;
  if (length == 126) need += 2;
  else if (length == 127) need += 8;
  need += 4;
  // Faults visible in the first two bytes are reported before this, so a bad frame is refused
  // without waiting for its remaining header.
  if (bytes.size() < need) return HeaderStatus::NeedMore;
  if (length >= 126) {
    const std::size_t n = length == 126 ? 2 : 8;
    length = 0;
    // Most significant byte first: 0x01 0x00 gives 256.
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
    if (length >> 63) return HeaderStatus::Bad;
  }
  const bool control = out.opcode >= opcode::kClose;
  if (control && (!out.fin || length > 125)) return HeaderStatus::Bad;
  std::memcpy(out.mask.data(), bytes.data() + need - 4, 4);
  out.length = length;
  out.size = need;
  return HeaderStatus::Ok;
}

// The offset is the position of data[0] within the whole payload, which lets a frame be unmasked
// in pieces as it arrives.
void Unmask(char* data, std::size_t n, const std::array<std::uint8_t, 4>& mask, std::size_t offset) {
  // Rotate the key so that data[0] lines up with it, then go eight bytes at a time.
  std::uint8_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = mask[(offset + static_cast<std::size_t>(i)) % 4];
  std::uint64_t wide;
  std::memcpy(&wide, key, 8);
  std::size_t i = 0;
  // Eight is a multiple of the mask length, so the same wide key fits each step. Loading key and
  // data alike makes byte order irrelevant.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= wide;
    std::memcpy(data + i, &chunk, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 8]);
}

// Returns how many bytes of the buffer were filled, using the shortest length form that fits.
std::size_t EncodeServerHeader(std::array<char, 10>& out, int op, std::uint64_t length) {
  out[0] = static_cast<char>(0x80 | op);
  if (length < 126) {
    out[1] = static_cast<char>(length);
    return 2;
  }
  if (length < 65536) {
    out[1] = 126;
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length & 0xFF);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((length >> (8 * (7 - i))) & 0xFF);
  return 10;
}

std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  // A control frame carries at most 125 bytes.
  p.append(reason.substr(0, 123));
  return p;
}

}  // namespace vinu::http::detail
