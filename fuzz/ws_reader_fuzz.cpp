// The WebSocket reader on a real socket. One HTTP server with an upgrade route
// lives on 127.0.0.1 for the whole run; each input opens a TCP connection,
// upgrades it, writes a stream of client frames and reads what the server
// answers until it closes the connection. A small reference reader here
// derives from the same bytes what must happen, and the server must agree:
//  - the messages handed to the logic, in order, with their kinds; fragments
//    joined, control frames between fragments allowed;
//  - the end: a protocol error (reserved bits, unknown opcode, unmasked frame,
//    long or fragmented control frame, a continuation without a message or a
//    new message inside one, a close frame of one byte) answered with close
//    1002; a message over the read limit (known from its frame headers, before
//    its payload arrives) with close 1009; the peer's close answered with its
//    own code; the end of the stream with no close frame at all. The close
//    frame may be lost only to a reset, and a reset comes only when the
//    server stopped reading before the end of what we sent;
//  - the reason and peer close code the logic is told;
//  - pongs that answer pings in order, the last ping answered before a close.
// In echo mode the logic sends every message back on a send queue of 2, 4 or
// 64 messages, so that the reader waits for its own queue to drain between
// messages: the echoes arrive in order, and every one of them arrives when
// the connection stays open (none is lost, the reader never stalls).
//
// An input's first byte picks the read limit (bits 0-2), whether the rest is
// written as it stands (raw, bit 3) or read as a list of frames the target
// builds (masked and mostly well-formed; see buildFrames), and echo mode with
// its queue size (bits 4-5: none, 2, 4, 64).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/route.h"
#include "core/http/runtime.h"
#include "core/http/server.h"
#include "core/http/websocket.h"
#include "fuzz_check.h"

namespace {

using namespace vinu;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLimits[] = {0, 1, 10, 125, 126, 1000, 4096, 65535};
constexpr std::size_t kEchoQueues[] = {0, 2, 4, 64};  // 0: no echo

// What the server's side saw of one connection.
struct Session {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, http::MessageKind>> messages;
  bool ended = false;
  http::EndReason reason{};
  std::uint16_t peerCode = 0;
};

class Fixture {
 public:
  Fixture() {
    server_ = std::make_unique<http::Server>(
        runtime_, [this](const http::Request& head) { return route(head); }, http::ServerOptions{});
    if (auto r = server_->Listen("127.0.0.1:0"); !r) {
      std::fprintf(stderr, "listen: %s\n", r.error().text().c_str());
      std::abort();
    }
    runtime_.Start();
  }

  std::uint16_t port() const { return server_->Port(); }

  std::shared_ptr<Session> open(std::uint64_t id) {
    auto s = std::make_shared<Session>();
    std::lock_guard lock(mu_);
    sessions_[id] = s;
    return s;
  }
  void forget(std::uint64_t id) {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
  }

 private:
  http::Route route(const http::Request& head) {
    const std::size_t limit = std::stoul(head.Query("limit").value_or("0"));
    const std::size_t echoQueue = std::stoul(head.Query("echo").value_or("0"));
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(std::stoull(head.Query("id").value_or("0"))); it != sessions_.end())
        session = it->second;
    }
    http::WebSocketOptions options{.readLimit = limit};
    if (echoQueue > 0) options.sendQueueCapacity = echoQueue;
    return http::Route::Upgrade(options, [session, echoQueue](const http::Request&, std::shared_ptr<http::WebSocket> ws) {
      if (!session) return ws->Drop();
      std::weak_ptr<http::WebSocket> weak = ws;
      ws->Start({.onMessage =
                     [session, echoQueue, weak](std::string_view payload, http::MessageKind kind) {
                       {
                         std::lock_guard lock(session->mu);
                         session->messages.emplace_back(std::string(payload), kind);
                       }
                       if (auto self = weak.lock(); self && echoQueue > 0) self->Send(payload);
                     },
                 .onPong = [] {},
                 .onEnd =
                     [session](http::EndReason reason, std::uint16_t code) {
                       std::lock_guard lock(session->mu);
                       session->ended = true;
                       session->reason = reason;
                       session->peerCode = code;
                       session->cv.notify_all();
                     }});
    });
  }

  http::Runtime runtime_{1};
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;
};

Fixture* fixture = nullptr;

// ---- Building the client's bytes ----

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string take(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

void putLength(std::string& out, std::uint8_t first, std::uint64_t length, int form) {
  // form 0: the fewest bytes; 1: 16-bit; 2: 64-bit (both allowed for any length).
  if (form == 0 && length < 126) {
    out.push_back(static_cast<char>(first | length));
  } else if ((form == 0 && length < 65536) || (form == 1 && length < 65536)) {
    out.push_back(static_cast<char>(first | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xff));
  } else {
    out.push_back(static_cast<char>(first | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  }
}

// Each frame starts with a control byte c:
//   c & 7       0 continuation, 1 text, 2 binary, 3 close, 4 ping, 5 pong,
//               6 an opcode taken from the next byte's low bits (reserved ones
//               included), 7 raw bytes: the next byte counts them
//   c & 0x08    not final
//   c >> 4 & 3  length form: 0 and 1 the fewest bytes, 2 16-bit, 3 64-bit
//   c & 0x40    a twist from the next byte e (by e & 15): 1 reserved bit 1
//               set, 2 reserved bit 3 set, 3 unmasked, 4 a declared length
//               from the next 8 bytes instead of the payload's, 5 a declared
//               length e >> 4 bytes more than the payload's
//   c & 0x80    a long payload: its length from two bytes, its bytes one
//               repeated value; otherwise a length byte and that many bytes
// then the 4-byte mask.
std::string buildFrames(Input& in) {
  std::string out;
  while (!in.empty()) {
    const std::uint8_t c = in.byte();
    const unsigned kind = c & 7;
    if (kind == 7) {
      out += in.take(in.byte());
      continue;
    }
    static constexpr int kOpcodes[] = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA};
    const int op = kind == 6 ? in.byte() & 15 : kOpcodes[kind];
    std::uint8_t b0 = static_cast<std::uint8_t>(op | ((c & 0x08) ? 0 : 0x80));
    bool masked = true;
    std::optional<std::uint64_t> declared;
    std::uint64_t longer = 0;
    if (c & 0x40) {
      const std::uint8_t e = in.byte();
      switch (e & 15) {
        case 1: b0 |= 0x40; break;
        case 2: b0 |= 0x10; break;
        case 3: masked = false; break;
        case 4: {
          std::uint64_t d = 0;
          for (int i = 0; i < 8; ++i) d = (d << 8) | in.byte();
          declared = d;
          break;
        }
        case 5: longer = e >> 4; break;
        default: break;
      }
    }
    std::string payload;
    if (c & 0x80) {
      const std::size_t hi = in.byte(), lo = in.byte();
      payload.assign(hi << 8 | lo, static_cast<char>(in.byte()));
    } else {
      payload = in.take(in.byte());
    }
    const int form = (c >> 4) & 3;
    out.push_back(static_cast<char>(b0));
    putLength(out, masked ? 0x80 : 0, declared.value_or(payload.size() + longer), declared ? 2 : form < 2 ? 0 : form - 1);
    const std::array<std::uint8_t, 4> mask{in.byte(), in.byte(), in.byte(), in.byte()};
    if (masked) {
      out.append(reinterpret_cast<const char*>(mask.data()), 4);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    out += payload;
  }
  return out;
}

// ---- The reference reader ----

enum class Ending { StreamEnd, ProtocolError, TooBig, PeerClose };

struct Expected {
  std::vector<std::pair<std::string, http::MessageKind>> messages;
  std::vector<std::string> pings;
  Ending ending = Ending::StreamEnd;
  std::string peerClose;  // the peer's close payload
  // The bytes the server must have read to come to its end; any after them it
  // may leave unread, and closing with unread data makes the kernel reset the
  // connection, which may destroy the close frame on its way.
  std::size_t read = 0;
};

Expected reference(std::string_view s, std::size_t limit) {
  Expected e;
  std::size_t at = 0;
  std::string message;
  int messageOpcode = -1;
  auto end = [&](Ending why, std::size_t read) {
    e.ending = why;
    e.read = std::min(read, s.size());
    return e;
  };
  for (;;) {
    if (s.size() - at < 2) return end(Ending::StreamEnd, s.size());
    const auto b0 = static_cast<std::uint8_t>(s[at]), b1 = static_cast<std::uint8_t>(s[at + 1]);
    const bool fin = b0 & 0x80;
    const int op = b0 & 15;
    if ((b0 & 0x70) != 0) return end(Ending::ProtocolError, at + 2);
    if (!(op <= 2 || (op >= 8 && op <= 10))) return end(Ending::ProtocolError, at + 2);
    if (!(b1 & 0x80)) return end(Ending::ProtocolError, at + 2);
    const unsigned len7 = b1 & 127;
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t headerSize = 2 + extra + 4;
    if (s.size() - at < headerSize) return end(Ending::StreamEnd, s.size());
    std::uint64_t length = extra == 0 ? len7 : 0;
    for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<std::uint8_t>(s[at + 2 + i]);
    if (length >> 63) return end(Ending::ProtocolError, at + headerSize);
    const bool control = op >= 8;
    if (control && (!fin || length > 125)) return end(Ending::ProtocolError, at + headerSize);
    const char* mask = s.data() + at + 2 + extra;
    auto unmasked = [&](std::size_t from, std::size_t n, std::size_t offset) {
      std::string out(s.substr(from, n));
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(out[i] ^ mask[(offset + i) % 4]);
      return out;
    };
    if (control) {
      if (s.size() - at - headerSize < length) return end(Ending::StreamEnd, s.size());
      const std::string payload = unmasked(at + headerSize, length, 0);
      at += headerSize + length;
      if (op == 0x9) e.pings.push_back(payload);
      if (op != 0x8) continue;
      if (payload.size() == 1) return end(Ending::ProtocolError, at);
      e.peerClose = payload;
      return end(Ending::PeerClose, at);
    }
    if ((op == 0) != (messageOpcode >= 0)) return end(Ending::ProtocolError, at + headerSize);
    if (limit > 0 && message.size() + length > limit) return end(Ending::TooBig, at + headerSize);
    if (op != 0) messageOpcode = op;
    at += headerSize;
    if (s.size() - at < length) return end(Ending::StreamEnd, s.size());
    message += unmasked(at, length, 0);
    at += length;
    if (fin) {
      e.messages.emplace_back(std::move(message), messageOpcode == 2 ? http::MessageKind::Binary : http::MessageKind::Text);
      message.clear();
      messageOpcode = -1;
    }
  }
}

// ---- The client ----

class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(fd_ >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }

  // Writes what the server takes; it may close before taking everything.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  enum class End { TimedOut, Orderly, Reset };

  // Writes the bytes while reading what comes back (so that neither side's
  // buffers fill while the other waits), half-closes once everything is
  // written and halfClose(what was read) says so, and reads until the server
  // closes the connection.
  template <class HalfClose>
  End exchange(std::string_view bytes, std::string& out, HalfClose halfClose, Clock::time_point until) {
    char buf[65536];
    bool shut = false;
    for (;;) {
      if (bytes.empty() && !shut && halfClose(out)) {
        ::shutdown(fd_, SHUT_WR);
        shut = true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return End::TimedOut;
      pollfd p{fd_, static_cast<short>(POLLIN | (bytes.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
      if (p.revents & POLLOUT) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
        else if (errno != EAGAIN && errno != EWOULDBLOCK) bytes = {};  // the server has gone
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return End::Orderly;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return End::Reset;
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  // Reads the answer to the upgrade request, up to its blank line.
  std::string readHead(Clock::time_point until) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      head.push_back(c);
    }
    return head;
  }

 private:
  int fd_ = -1;
};

struct ServerFrame {
  int opcode;
  std::string payload;
};

// The server's frames: final and unmasked, lengths in the fewest bytes. With
// `complete`, a frame cut short at the end is an error; otherwise it is left
// out (more may be on its way).
std::vector<ServerFrame> serverFrames(std::string_view s, bool complete = true) {
  std::vector<ServerFrame> frames;
  while (!s.empty()) {
    if (!complete && s.size() < 2) break;
    FUZZ_CHECK(s.size() >= 2);
    const auto b0 = static_cast<std::uint8_t>(s[0]), b1 = static_cast<std::uint8_t>(s[1]);
    FUZZ_CHECK((b0 & 0xF0) == 0x80 && (b1 & 0x80) == 0);
    const std::size_t len7 = b1 & 127, header = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
    if (!complete && s.size() < header) break;
    FUZZ_CHECK(s.size() >= header);
    std::uint64_t length = len7 < 126 ? len7 : 0;
    for (std::size_t i = 2; i < header; ++i) length = length << 8 | static_cast<std::uint8_t>(s[i]);
    FUZZ_CHECK(header == (length < 126 ? 2u : length < 65536 ? 4u : 10u));
    if (!complete && s.size() - header < length) break;
    FUZZ_CHECK(s.size() - header >= length);
    frames.push_back({b0 & 15, std::string(s.substr(header, length))});
    s.remove_prefix(header + length);
  }
  return frames;
}

std::size_t textFrames(const std::vector<ServerFrame>& frames) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.opcode == 0x1;
  return n;
}

std::string code(std::uint16_t c) { return {static_cast<char>(c >> 8), static_cast<char>(c & 0xff)}; }

const char* endingName(Ending e) {
  switch (e) {
    case Ending::StreamEnd: return "end of stream";
    case Ending::ProtocolError: return "protocol error";
    case Ending::TooBig: return "too big";
    case Ending::PeerClose: return "peer close";
  }
  return "?";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Kept for the whole run and never torn down: connections of one input may
  // still be finishing on the runtime's thread when the next begins.
  fixture = new Fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = kLimits[data[0] & 7];
  const bool raw = (data[0] & 8) != 0;
  const std::size_t echoQueue = kEchoQueues[(data[0] >> 4) & 3];
  Input in(data + 1, size - 1);
  const std::string stream = raw ? in.take(size - 1) : buildFrames(in);
  const Expected want = reference(stream, limit);
  if (fuzz::Tracing())
    std::fprintf(stderr, "limit %zu, %s, echo queue %zu: %zu messages, %zu pings, then %s\n", limit,
                 raw ? "raw" : "frames", echoQueue, want.messages.size(), want.pings.size(), endingName(want.ending));

  static std::uint64_t lastId = 0;
  const std::uint64_t id = ++lastId;
  auto session = fixture->open(id);
  const auto until = Clock::now() + 5s;
  std::string answer;
  using End = Conn::End;
  End how = End::TimedOut;
  {
    Conn conn(fixture->port());
    conn.write("GET /ws?limit=" + std::to_string(limit) + "&echo=" + std::to_string(echoQueue) + "&id=" + std::to_string(id) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    FUZZ_CHECK(conn.readHead(until).starts_with("HTTP/1.1 101 "));
    // Where the stream ends without a reason to close, the server waits for
    // more: the end of our writing is what ends the connection then, once
    // every echo is back.
    how = conn.exchange(
        stream, answer,
        [&](const std::string& got) {
          return want.ending == Ending::StreamEnd &&
                 (echoQueue == 0 || textFrames(serverFrames(got, false)) >= want.messages.size());
        },
        until);
  }
  {
    std::unique_lock lock(session->mu);
    session->cv.wait_until(lock, until, [&] { return session->ended; });
  }
  fixture->forget(id);

  // A reset may cut the last frame short.
  const auto frames = serverFrames(answer, /*complete=*/how != End::Reset);
  const bool closeFrame = !frames.empty() && frames.back().opcode == 0x8;
  if (fuzz::Tracing()) {
    std::fprintf(stderr, "server sent:");
    for (const auto& f : frames) std::fprintf(stderr, " %x/%zu", f.opcode, f.payload.size());
    std::fprintf(stderr, ", then %s\n", how == End::Orderly ? "end of stream" : how == End::Reset ? "reset" : "nothing");
  }
  std::lock_guard lock(session->mu);
  if (how == End::TimedOut || !session->ended || session->messages != want.messages) {
    std::fprintf(stderr, "limit %zu, %s, expected %s after %zu messages; the server %s, %s, %zu messages\n", limit,
                 raw ? "raw" : "frames", endingName(want.ending), want.messages.size(),
                 how != End::TimedOut ? "closed" : "did not close", session->ended ? "ended" : "did not end",
                 session->messages.size());
  }
  FUZZ_CHECK(how != End::TimedOut);
  FUZZ_CHECK(session->ended);
  FUZZ_CHECK(session->messages == want.messages);

  // Ending on its own, the server sends a close frame and closes; only data of
  // ours it had no reason to read makes the kernel reset the connection
  // instead, which may destroy the close frame and what was queued before it.
  if (want.ending != Ending::StreamEnd) {
    FUZZ_CHECK(how == End::Orderly || want.read < stream.size());
    if (how == End::Orderly) FUZZ_CHECK(closeFrame);
  }

  // The reason and peer code the logic is told, and the close frame sent.
  switch (want.ending) {
    case Ending::StreamEnd:
      FUZZ_CHECK(session->reason == http::EndReason::ReadFailed && session->peerCode == 0);
      FUZZ_CHECK(!closeFrame);
      break;
    case Ending::ProtocolError:
      FUZZ_CHECK(session->reason == http::EndReason::ReadFailed && session->peerCode == 0);
      FUZZ_CHECK(!closeFrame || frames.back().payload == code(1002));
      break;
    case Ending::TooBig:
      FUZZ_CHECK(session->reason == http::EndReason::ReadLimit && session->peerCode == 0);
      FUZZ_CHECK(!closeFrame || frames.back().payload == code(1009));
      break;
    case Ending::PeerClose: {
      const std::string echo = want.peerClose.substr(0, 2);
      const std::uint16_t peerCode =
          echo.size() == 2 ? static_cast<std::uint16_t>(static_cast<std::uint8_t>(echo[0]) << 8 | static_cast<std::uint8_t>(echo[1])) : 0;
      FUZZ_CHECK(session->reason == http::EndReason::PeerClosed && session->peerCode == peerCode);
      FUZZ_CHECK(!closeFrame || frames.back().payload == echo);
      break;
    }
  }
  // Every other frame is an echo or a pong. Echoes are the messages in order,
  // all of them when the server did not close on its own; pongs answer the
  // pings in order, and a close is preceded by the answer to the last ping.
  std::size_t ping = 0, echo = 0;
  std::optional<std::string> lastPong;
  for (std::size_t i = 0; i + (closeFrame ? 1 : 0) < frames.size(); ++i) {
    if (frames[i].opcode == 0x1) {
      FUZZ_CHECK(echoQueue > 0 && echo < want.messages.size() && frames[i].payload == want.messages[echo].first);
      ++echo;
      continue;
    }
    FUZZ_CHECK(frames[i].opcode == 0xA);
    while (ping < want.pings.size() && want.pings[ping] != frames[i].payload) ++ping;
    FUZZ_CHECK(ping < want.pings.size());
    ++ping;
    lastPong = frames[i].payload;
  }
  if (closeFrame && !want.pings.empty()) FUZZ_CHECK(lastPong == want.pings.back());
  if (echoQueue > 0 && want.ending == Ending::StreamEnd) FUZZ_CHECK(echo == want.messages.size());
  return 0;
}
