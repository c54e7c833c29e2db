#include "core/http/testing/ws_client.h"

#include <random>

namespace vinu::http::testing {

std::uint16_t WsFrame::CloseCode() const {
  if (payload.size() < 2) return 0;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                    static_cast<unsigned char>(payload[1]));
}

std::string WsFrame::CloseReason() const { return payload.size() > 2 ? payload.substr(2) : std::string(); }

Result<WsTestClient> WsTestClient::Connect(std::uint16_t port, std::string_view path,
                                           std::optional<RawTlsOptions> tls) {
  auto conn = RawConn::Connect(port, std::move(tls));
  if (!conn) return Fail(conn.error());
  WsTestClient c(std::move(*conn));
  std::string req = "GET " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Origin: https://elsewhere.example\r\n\r\n";
  if (auto s = c.conn_.Send(req); !s) return Fail(s.error());
  auto head = c.conn_.ReadUntil("\r\n\r\n", Millis(5000));
  if (!head) return Fail(head.error());
  c.handshake_ = *head;
  if (head->compare(0, 12, "HTTP/1.1 101") != 0) return Fail(head->substr(0, head->find('\r')));
  return c;
}

Result<void> WsTestClient::SendFrame(int opcode, std::string_view payload, bool fin) {
  return conn_.Send(Frame(opcode, payload, fin));
}

std::string WsTestClient::Frame(int opcode, std::string_view payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  }
  static thread_local std::mt19937 rng(12345);
  char mask[4];
  for (auto& m : mask) m = static_cast<char>(rng());
  f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

Result<void> WsTestClient::SendClose(std::uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  p.append(reason);
  return SendFrame(kClose, p);
}

Result<WsFrame> WsTestClient::ReadFrame(Millis within) {
  auto head = conn_.ReadExactly(2, within);
  if (!head) return Fail(head.error() == Error("closed early") ? Error("closed") : head.error());
  WsFrame f;
  const auto b0 = static_cast<unsigned char>((*head)[0]);
  const auto b1 = static_cast<unsigned char>((*head)[1]);
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0f;
  std::uint64_t len = b1 & 0x7f;
  if (len >= 126) {
    auto ext = conn_.ReadExactly(len == 126 ? 2 : 8, within);
    if (!ext) return Fail(ext.error());
    len = 0;
    for (char c : *ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  if ((b1 & 0x80) != 0) return Fail("server frame is masked");
  auto payload = conn_.ReadExactly(static_cast<std::size_t>(len), within);
  if (!payload) return Fail(payload.error());
  f.payload = std::move(*payload);
  return f;
}

Result<WsFrame> WsTestClient::ReadMessage(Millis within, bool answerPings) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("timeout");
    auto f = ReadFrame(left);
    if (!f) return f;
    if (f->opcode == kPing) {
      if (answerPings)
        if (auto s = SendFrame(kPong, f->payload); !s) return Fail(s.error());
      continue;
    }
    if (f->opcode == kPong) continue;
    return f;
  }
}

}  // namespace vinu::http::testing
