// WebSocket frame headers and upgrade keys from any client. Beyond not
// crashing: the header reader's verdict, length, opcode, flags and mask agree
// with the bytes read field by field here; a header we write reads back as the
// same frame; unmasking in pieces equals unmasking at once; and an upgrade key
// is accepted exactly when it is base64 of 16 bytes, with a 20-byte answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/encoding.h"
#include "core/http/internal/ws_protocol.h"
#include "core/text.h"
#include "fuzz_check.h"

namespace {

using namespace vinu::http::detail;


// The header as a client frame's fields say it should read.
HeaderStatus expected(std::string_view b, FrameHeader& h) {
  if (b.size() < 2) return HeaderStatus::NeedMore;
  const auto b0 = static_cast<std::uint8_t>(b[0]), b1 = static_cast<std::uint8_t>(b[1]);
  h.fin = b0 >> 7;
  h.opcode = b0 & 15;
  h.masked = b1 >> 7;
  const bool reserved = (b0 & 0x70) != 0;
  const bool known = h.opcode <= 2 || (h.opcode >= 8 && h.opcode <= 10);
  if (reserved || !known || !h.masked) return HeaderStatus::Bad;
  const unsigned len7 = b1 & 127;
  const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  if (b.size() < 2 + extra + 4) return HeaderStatus::NeedMore;
  std::uint64_t length = len7 < 126 ? len7 : 0;
  for (std::size_t i = 0; i < extra; ++i) length = length * 256 + static_cast<std::uint8_t>(b[2 + i]);
  if (length > 0x7fffffffffffffffULL) return HeaderStatus::Bad;
  if (h.opcode >= 8 && (!h.fin || length > 125)) return HeaderStatus::Bad;
  h.length = length;
  h.size = 2 + extra + 4;
  std::memcpy(h.mask.data(), b.data() + 2 + extra, 4);
  return HeaderStatus::Ok;
}

void checkHeader(std::string_view bytes) {
  FrameHeader got, want;
  const HeaderStatus status = ParseClientHeader(bytes, got);
  FUZZ_CHECK(status == expected(bytes, want));
  if (status != HeaderStatus::Ok) return;
  FUZZ_CHECK(got.fin == want.fin && got.opcode == want.opcode && got.masked && got.mask == want.mask &&
        got.length == want.length && got.size == want.size);

  // What we write for that opcode and length, masked like a client's, reads
  // back as the same frame in the fewest bytes.
  std::array<char, 10> out;
  const std::size_t n = EncodeServerHeader(out, got.opcode, got.length);
  FUZZ_CHECK(n == (got.length < 126 ? 2u : got.length < 65536 ? 4u : 10u));
  std::string client(out.data(), n);
  client[1] = static_cast<char>(client[1] | 0x80);
  client.append(reinterpret_cast<const char*>(got.mask.data()), 4);
  FrameHeader back;
  FUZZ_CHECK(ParseClientHeader(client, back) == HeaderStatus::Ok);
  FUZZ_CHECK(back.fin && back.opcode == got.opcode && back.length == got.length && back.mask == got.mask &&
        back.size == n + 4);
  // One byte short of the header is not yet a header.
  FUZZ_CHECK(ParseClientHeader(std::string_view(client).substr(0, back.size - 1), back) == HeaderStatus::NeedMore);

  // Unmasking the payload at once, in two pieces or byte by byte gives the same.
  std::string payload(bytes.substr(got.size));
  std::string whole = payload, pieces = payload, plain = payload;
  Unmask(whole.data(), whole.size(), got.mask, 0);
  const std::size_t cut = payload.empty() ? 0 : static_cast<std::uint8_t>(payload[0]) % payload.size();
  Unmask(pieces.data(), cut, got.mask, 0);
  Unmask(pieces.data() + cut, pieces.size() - cut, got.mask, cut);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ got.mask[i % 4]);
  FUZZ_CHECK(whole == pieces && whole == plain);
}

void checkUpgrade(std::string_view key) {
  vinu::http::Request r;
  r.method = "GET";
  r.headers.Add("Connection", "keep-alive, Upgrade");
  r.headers.Add("Upgrade", "websocket");
  r.headers.Add("Sec-WebSocket-Version", "13");
  r.headers.Add("Sec-WebSocket-Key", std::string(key));
  auto answer = CheckUpgrade(r);
  auto decoded = vinu::Base64Decode(vinu::text::TrimSpace(key));
  const bool valid = decoded && decoded->size() == 16;
  FUZZ_CHECK(std::holds_alternative<std::string>(answer) == valid);
  if (!valid) {
    FUZZ_CHECK(std::get<UpgradeRefusal>(answer).response.status == 400);
    return;
  }
  auto accept = vinu::Base64Decode(std::get<std::string>(answer));
  FUZZ_CHECK(accept && accept->size() == 20);
  // The answer is made from the key as trimmed.
  vinu::http::Request trimmed = r;
  trimmed.headers.Set("Sec-WebSocket-Key", std::string(vinu::text::TrimSpace(key)));
  auto again = CheckUpgrade(trimmed);
  FUZZ_CHECK(std::holds_alternative<std::string>(again) && std::get<std::string>(again) == std::get<std::string>(answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkHeader(bytes);
  // Header values cannot hold line breaks or NUL; the runtime's parser refuses them.
  if (bytes.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) checkUpgrade(bytes);
  return 0;
}
