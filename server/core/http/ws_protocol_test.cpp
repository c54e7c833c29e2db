// The WebSocket wire rules without sockets: the upgrade checks and answer,
// client frame headers good and bad, masking and server frame headers.
#include "core/http/internal/ws_protocol.h"

#include <gtest/gtest.h>

namespace vinu::http::detail {
namespace {

// A request that passes all the checks, which the refusal cases below spoil in one place each. Its
// Connection header lists two tokens, so a plain string comparison would not be enough to accept
// it.
Request upgradeRequest() {
  Request r;
  r.method = "GET";
  r.version = 11;
  r.headers.Add("Host", "x");
  r.headers.Add("Upgrade", "websocket");
  r.headers.Add("Connection", "keep-alive, Upgrade");
  r.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  r.headers.Add("Sec-WebSocket-Version", "13");
  r.headers.Add("Sec-WebSocket-Protocol", "chat");
  r.headers.Add("Sec-WebSocket-Extensions", "permessage-deflate");
  r.headers.Add("Origin", "https://anywhere.example");
  return r;
}

TEST(WsProtocol, UpgradeChecksAndAcceptValue) {
  // The example of RFC 6455, section 1.3.
  auto ok = CheckUpgrade(upgradeRequest());
  ASSERT_TRUE(std::holds_alternative<std::string>(ok));
  EXPECT_EQ(std::get<std::string>(ok), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string answer = SwitchingProtocols("abc", Headers{{"Cache-Control", "no-store"}});
  EXPECT_EQ(answer,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: abc\r\nCache-Control: no-store\r\n\r\n");
  // Neither the offered subprotocol nor the extension is taken up.
  EXPECT_EQ(answer.find("Sec-WebSocket-Protocol"), std::string::npos);
  // The request offers both headers, but the answer is built only from the accept value and the
  // extra headers passed in.
  EXPECT_EQ(answer.find("Sec-WebSocket-Extensions"), std::string::npos);

  // One way to spoil the valid request. The flag marks the case whose refusal must also name the
  // supported version.
  struct Case {
    std::string name;
    std::function<void(Request&)> spoil;
    bool versionHeader;
  };
  const Case cases[] = {
      {"POST", [](Request& r) { r.method = "POST"; }, false},
      {"HTTP/1.0", [](Request& r) { r.version = 10; }, false},
      {"no upgrade token", [](Request& r) { r.headers.Set("Connection", "keep-alive"); }, false},
      {"other protocol", [](Request& r) { r.headers.Set("Upgrade", "h2c"); }, false},
      {"version 8", [](Request& r) { r.headers.Set("Sec-WebSocket-Version", "8"); }, true},
      {"no key", [](Request& r) { r.headers.Remove("Sec-WebSocket-Key"); }, false},
      {"short key", [](Request& r) { r.headers.Set("Sec-WebSocket-Key", "c2hvcnQ="); }, false},
      {"not base64", [](Request& r) { r.headers.Set("Sec-WebSocket-Key", "!!!!!!!!!!!!!!!!!!!!!!!="); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh each time, so that one case's damage cannot hide whether the next one is
    // refused for its own reason.
    Request r = upgradeRequest();
    c.spoil(r);
    auto refused = CheckUpgrade(r);
    // Has to be an ASSERT, because std::get on the wrong alternative would throw.
    ASSERT_TRUE(std::holds_alternative<UpgradeRefusal>(refused));
    const auto& res = std::get<UpgradeRefusal>(refused).response;
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "Bad Request\n");
    // In the other cases the header must be absent, which reads here as an empty string.
    EXPECT_EQ(res.headers.Get("Sec-WebSocket-Version"), c.versionHeader ? "13" : "");
  }
}

// Takes ints so that values above 0x7F can be listed without casts, and appends one by one so that
// zero bytes are kept, where a C string would end at the first.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(WsProtocol, ClientFrameHeaders) {
  // The last three fields matter only for rows that expect Ok, so the others leave them at their
  // defaults.
  struct Case {
    std::string name;
    std::string input;
    HeaderStatus status;
    int opcode = 0;
    std::uint64_t length = 0;
    std::size_t size = 0;
  };
  // Rows pair a form with its limits. In "64-bit length" the bytes 0 0 0 1 0 0 0 0 make 2 to the
  // power 32, and its first byte 0x02 has the final bit clear, which a data frame may. "long
  // close" states 126 bytes, one more than a control frame may have.
  const Case cases[] = {
      {"empty", "", HeaderStatus::NeedMore},
      {"one byte", bytes({0x81}), HeaderStatus::NeedMore},
      {"no mask key yet", bytes({0x81, 0x85, 1, 2}), HeaderStatus::NeedMore},
      {"short text", bytes({0x81, 0x85, 1, 2, 3, 4}), HeaderStatus::Ok, 1, 5, 6},
      {"16-bit length", bytes({0x82, 0xFE, 0x01, 0x00, 1, 2, 3, 4}), HeaderStatus::Ok, 2, 256, 8},
      {"64-bit length", bytes({0x02, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}), HeaderStatus::Ok, 2, 1ull << 32, 14},
      {"ping", bytes({0x89, 0x80, 1, 2, 3, 4}), HeaderStatus::Ok, 9, 0, 6},
      {"unmasked", bytes({0x81, 0x05}), HeaderStatus::Bad},
      {"reserved bit", bytes({0xC1, 0x85, 1, 2, 3, 4}), HeaderStatus::Bad},
      {"unknown opcode", bytes({0x83, 0x80, 1, 2, 3, 4}), HeaderStatus::Bad},
      {"fragmented ping", bytes({0x09, 0x80, 1, 2, 3, 4}), HeaderStatus::Bad},
      {"long close", bytes({0x88, 0xFE, 0x00, 0x7E, 1, 2, 3, 4}), HeaderStatus::Bad},
      {"top length bit", bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), HeaderStatus::Bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameHeader h;
    ASSERT_EQ(ParseClientHeader(c.input, h), c.status);
    // A header that was not accepted is only partly filled in, so its fields are not compared.
    if (c.status != HeaderStatus::Ok) continue;
    EXPECT_EQ(h.opcode, c.opcode);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.size, c.size);
    // The rows that expect Ok all end in this mask, whatever the size of the length field before
    // it.
    EXPECT_EQ(h.mask, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  }
}

TEST(WsProtocol, MaskingFromAnyOffsetAndServerHeaders) {
  const std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
  std::string plain;
  // With 37 bytes, a call over the whole text takes four eight-byte steps and then five single
  // bytes, so both loops in Unmask run.
  for (int i = 0; i < 37; ++i) plain.push_back(static_cast<char>('a' + i % 26));
  std::string masked = plain;
  // Masks byte by byte, independently of Unmask, so an error there cannot cancel itself out.
  for (std::size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<char>(masked[i] ^ mask[i % 4]);
  // Unmasking in pieces that start at odd offsets gives the same text.
  for (std::size_t split : {0u, 1u, 3u, 8u, 13u, 37u}) {
    std::string m = masked;
    Unmask(m.data(), split, mask, 0);
    // The second piece passes its own start as the offset. For a split at 13 the key must begin at
    // mask[1], since 13 % 4 is 1. Splits 0 and 37 make one of the pieces empty.
    Unmask(m.data() + split, m.size() - split, mask, split);
    EXPECT_EQ(m, plain) << split;
  }

  // Values on both sides of each change of form: 125 is the last that fits in the second byte, 126
  // the first with two length bytes, 65535 the last of those and 65536 the first with eight.
  const std::pair<std::uint64_t, std::string> headers[] = {
      {0, bytes({0x81, 0x00})},
      {125, bytes({0x81, 0x7D})},
      {126, bytes({0x81, 0x7E, 0x00, 0x7E})},
      {65535, bytes({0x81, 0x7E, 0xFF, 0xFF})},
      {65536, bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const auto& [length, want] : headers) {
    std::array<char, 10> out{};
    const auto n = EncodeServerHeader(out, opcode::kText, length);
    // Cutting the buffer at n checks the returned size together with the bytes.
    EXPECT_EQ(std::string(out.data(), n), want) << length;
  }
  // 4001 is 0x0FA1, sent high byte first.
  EXPECT_EQ(ClosePayload(4001, "replaced"), bytes({0x0F, 0xA1}) + "replaced");
  // The reason is cut from 200 to 123 characters, which with the two code bytes makes 125.
  EXPECT_EQ(ClosePayload(1000, std::string(200, 'r')).size(), 125u);
}

}  // namespace
}  // namespace vinu::http::detail
