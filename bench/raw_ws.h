// The client side of WebSocket for our load generators: the opening handshake
// and the framing spoken by hand on a plain socket (or TLS over it, for wss://
// through the public gateway), every frame a read brings parsed where it lies,
// so that a generator costs far less per message than the server it measures.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vinu::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace op {
constexpr int kText = 0x1;
constexpr int kBinary = 0x2;
constexpr int kClose = 0x8;
constexpr int kPing = 0x9;
constexpr int kPong = 0xA;
}  // namespace op

// A client connection: the socket and what it has read but not yet parsed.
struct RawWs {
  explicit RawWs(asio::any_io_executor ex) : socket(std::move(ex)) {}
  tcp::socket socket;
  // Set by Connect for a wss:// target; reads and writes then go through it.
  // Closing `socket` ends both.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::vector<char> buffer = std::vector<char>(16 * 1024);
  std::size_t begin = 0, end = 0;
  auto get_executor() { return socket.get_executor(); }
};

struct Target {
  std::string host, port, path;
  std::vector<tcp::endpoint> endpoints;  // filled by Resolve; empty: looked up per connection
  asio::ssl::context* tls = nullptr;     // wss://: the client context every connection shares
};

// A client context for wss:// that accepts any server certificate: the
// generators measure the server they are pointed at, and the installations
// they load carry self-signed certificates. Never for anything but loads.
inline std::unique_ptr<asio::ssl::context> LoadTlsContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_none);
  return ctx;
}

inline asio::awaitable<std::size_t> readSome(RawWs& ws, asio::mutable_buffer into, boost::system::error_code& ec) {
  std::size_t n = 0;
  if (ws.tls) std::tie(ec, n) = co_await ws.tls->async_read_some(into, kAwait);
  else std::tie(ec, n) = co_await ws.socket.async_read_some(into, kAwait);
  co_return n;
}

inline asio::awaitable<bool> writeAll(RawWs& ws, asio::const_buffer bytes) {
  boost::system::error_code ec;
  std::size_t n = 0;
  if (ws.tls) std::tie(ec, n) = co_await asio::async_write(*ws.tls, bytes, kAwait);
  else std::tie(ec, n) = co_await asio::async_write(ws.socket, bytes, kAwait);
  co_return !ec;
}

// Looks the host up once, so that connections (thousands a second when
// handshakes are measured) skip the resolver.
inline void Resolve(Target& t) {
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  for (const auto& entry : resolver.resolve(t.host, t.port, ec)) t.endpoints.push_back(entry.endpoint());
}

// Connects and performs the opening handshake; bytes after the 101 answer
// stay in the connection's buffer.
inline asio::awaitable<bool> Connect(RawWs& ws, const Target& t) {
  std::vector<tcp::endpoint> looked;
  if (t.endpoints.empty()) {
    tcp::resolver resolver(ws.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, kAwait);
    if (rec) co_return false;
    for (const auto& entry : results) looked.push_back(entry.endpoint());
  }
  auto [cec, ep] = co_await asio::async_connect(ws.socket, t.endpoints.empty() ? looked : t.endpoints, kAwait);
  if (cec) co_return false;
  ws.socket.set_option(tcp::no_delay(true));
  ws.tls.reset();
  if (t.tls != nullptr) {
    ws.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(ws.socket, *t.tls);
    // SNI carries names only; an address target sends none, as browsers do.
    boost::system::error_code parseEc;
    asio::ip::make_address(t.host, parseEc);
    if (parseEc) SSL_set_tlsext_host_name(ws.tls->native_handle(), t.host.c_str());
    auto [hec] = co_await ws.tls->async_handshake(asio::ssl::stream_base::client, kAwait);
    if (hec) co_return false;
  }
  const std::string request = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host + ":" + t.port +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!co_await writeAll(ws, asio::buffer(request))) co_return false;
  ws.begin = ws.end = 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await readSome(ws, asio::buffer(ws.buffer.data() + ws.end, ws.buffer.size() - ws.end), ec);
    if (ec) co_return false;
    ws.end += n;
    const std::string_view seen(ws.buffer.data(), ws.end);
    if (const auto at = seen.find("\r\n\r\n"); at != std::string_view::npos) {
      ws.begin = at + 4;
      co_return seen.starts_with("HTTP/1.1 101");
    }
    if (ws.end == ws.buffer.size()) co_return false;  // no answer head is that long
  }
}

// One masked frame (clients must mask; the key need not be secret here).
inline std::string MaskedFrame(std::string_view payload, int opcode = op::kText) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

struct Frame {
  int opcode = 0;
  std::string_view payload;  // valid until the next read
};

// Takes the next whole frame from the buffer (server frames are unmasked);
// false when more bytes are needed.
inline bool NextFrame(RawWs& ws, Frame& out) {
  const std::size_t avail = ws.end - ws.begin;
  if (avail < 2) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(ws.buffer.data() + ws.begin);
  std::size_t header = 2;
  std::uint64_t len = p[1] & 0x7F;
  if (len == 126) header = 4;
  else if (len == 127) header = 10;
  if (avail < header) return false;
  if (len >= 126) {
    len = 0;
    for (std::size_t i = 2; i < header; ++i) len = (len << 8) | p[i];
  }
  if (avail < header + len) {
    if (header + len > ws.buffer.size()) ws.buffer.resize(header + len);
    return false;
  }
  out.opcode = p[0] & 0x0F;
  out.payload = std::string_view(ws.buffer.data() + ws.begin + header, len);
  ws.begin += header + len;
  return true;
}

// Moves unparsed bytes to the front and reads more behind them.
inline asio::awaitable<bool> ReadMore(RawWs& ws) {
  if (ws.begin > 0) {
    std::memmove(ws.buffer.data(), ws.buffer.data() + ws.begin, ws.end - ws.begin);
    ws.end -= ws.begin;
    ws.begin = 0;
  }
  if (ws.end == ws.buffer.size()) ws.buffer.resize(ws.buffer.size() * 2);
  boost::system::error_code ec;
  const std::size_t n =
      co_await readSome(ws, asio::buffer(ws.buffer.data() + ws.end, ws.buffer.size() - ws.end), ec);
  if (ec) co_return false;
  ws.end += n;
  co_return true;
}

inline asio::awaitable<bool> Write(RawWs& ws, const std::string& bytes) {
  co_return co_await writeAll(ws, asio::buffer(bytes));
}

// The next text or binary message, answering pings on the way; false when
// the connection ends (with a close frame's payload in `out`).
inline asio::awaitable<bool> NextMessage(RawWs& ws, std::string& out) {
  for (;;) {
    Frame f;
    while (NextFrame(ws, f)) {
      if (f.opcode == op::kText || f.opcode == op::kBinary) {
        out.assign(f.payload);
        co_return true;
      }
      if (f.opcode == op::kClose) {
        out.assign(f.payload);
        co_return false;
      }
      if (f.opcode == op::kPing && !co_await Write(ws, MaskedFrame(f.payload, op::kPong))) co_return false;
    }
    if (!co_await ReadMore(ws)) co_return false;
  }
}

}  // namespace vinu::bench
