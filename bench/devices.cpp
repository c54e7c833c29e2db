// vinu-bench-devices: many messenger devices, each with its own Ed25519 key,
// that complete the signed handshake and then do one of three things:
//
//   hold    `devices` connections stay attached and idle (answering pings)
//           for `hold` seconds; reports the handshake rate of the connect
//           phase and prints "holding" when all are attached, so that a
//           script can read the server's memory meanwhile.
//   fanout  one sender sends chat frames of `size` bytes to the whole room
//           at `rate` per second; `devices` receivers measure deliveries and
//           latency (the send time travels in the frame's ciphertext field).
//   handshake  `devices` workers each connect, complete the handshake and
//           disconnect, over and over for `duration` seconds; reports accepted
//           handshakes per second (the room stays small, so presence traffic
//           does not dominate).
//   queue   `devices` senders queue signed frames for offline recipients as
//           fast as the server confirms them (`inflight` unconfirmed each);
//           reports confirmed frames per second and the time from sending a
//           frame to its "QUEUE_STATUS".
//   calls   `devices` call connections (on the call channel, admitted with
//           the call proof of `-call-key`) each send `rate` signed call
//           packets a second, to the others in turn; reports relayed packets
//           per second, their latency (the send time travels in the packet's
//           ciphertext) and how many call connections the server closed.
//   callshake  like handshake, on the call channel with the call proof.
//
// With -server-pid, fanout and calls also report the server's CPU time
// (utime+stime from /proc) over the measured window.
//
// Output is one line of key=value pairs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_timer.hpp>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/options.h"
#include "core/url.h"
#include "raw_ws.h"

namespace {

namespace asio = boost::asio;
namespace bench = vinu::bench;
namespace ed = vinu::crypto::ed25519;
using Clock = std::chrono::steady_clock;
using bench::kAwait;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A device key. Signing goes straight to libsodium with the 64-byte private
// form (seed and public key, libsodium's own layout): the checked signing call
// of the core derives the public key again first, which costs as much as the
// signature itself, and the generator must stay cheaper than the server it drives.
struct Device {
  ed::KeyPair key = ed::Generate();
  std::string pub = vinu::Base64Encode(vinu::ByteView(key.publicKey.data(), key.publicKey.size()));
  std::string sign(std::string_view message) const {
    ed::Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         key.privateKey.data());
    return vinu::Base64Encode(vinu::ByteView(sig.data(), sig.size()));
  }
};

std::string stringField(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

// The call channel's path; the calls modes take only host and port from -url.
constexpr std::string_view kCallPath = "/api/v1/calls/ws";

// Upgrades, answers the challenge with a signature over the raw nonce and the
// time, and waits for the acceptance. With a call key the response carries
// the call proof that admits it to the call channel.
// Gives the step that failed, or nothing.
asio::awaitable<const char*> attach(bench::RawWs& ws, const bench::Target& target, const Device& d,
                                    const vinu::Bytes* callKey = nullptr) {
  if (!co_await bench::Connect(ws, target)) co_return "connect";
  std::string text;
  if (!co_await bench::NextMessage(ws, text)) co_return "no_challenge";
  auto challenge = vinu::json::ParseObject(text);
  if (!challenge || stringField(*challenge, "type") != "HANDSHAKE_CHALLENGE") co_return "not_challenge";
  const std::string nonceB64 = stringField(*challenge, "nonce");
  auto nonce = vinu::Base64Decode(nonceB64);
  if (!nonce) co_return "bad_nonce";
  const std::string ts = std::to_string(std::time(nullptr));
  std::string signedText(nonce->begin(), nonce->end());
  signedText += ts;
  std::string proof;
  if (callKey != nullptr) {
    const std::string covered = "VINU call channel v2\n" + nonceB64 + "\n" + ts + "\n" + d.pub;
    const auto mac = vinu::crypto::HmacSha256(*callKey, vinu::AsBytes(covered));
    proof = R"(,"call_proof":")" + vinu::Base64Encode(vinu::ByteView(mac.data(), mac.size())) + R"(")";
  }
  const std::string response = R"({"type":"HANDSHAKE_RESPONSE","client_public_key":")" + d.pub + R"(","nonce":")" +
                               nonceB64 + R"(","timestamp":)" + ts + R"(,"signature":")" + d.sign(signedText) +
                               R"(","queue_reset":false,"offline_queue":true)" + proof + "}";
  if (!co_await bench::Write(ws, bench::MaskedFrame(response))) co_return "write";
  for (;;) {
    if (!co_await bench::NextMessage(ws, text)) {
      co_return "refused";
    }
    auto m = vinu::json::ParseObject(text);
    if (m && stringField(*m, "type") == "HANDSHAKE_OK") co_return nullptr;
  }
}

// Reads until the connection ends, answering pings; calls onMessage for
// each text message. A connection whose sender writes on its own leaves the
// pongs in `pongs` for the sender's next write: two writes under way at once
// could interleave their bytes.
template <class OnMessage>
asio::awaitable<void> readAll(bench::RawWs& ws, OnMessage onMessage, std::string* pongs = nullptr) {
  for (;;) {
    bench::Frame f;
    while (bench::NextFrame(ws, f)) {
      if (f.opcode == bench::op::kClose) co_return;
      if (f.opcode == bench::op::kPing) {
        const std::string pong = bench::MaskedFrame(f.payload, bench::op::kPong);
        if (pongs != nullptr) {
          *pongs += pong;
        } else if (!co_await bench::Write(ws, pong)) {
          co_return;
        }
      } else if (f.opcode == bench::op::kText) {
        onMessage(f.payload);
      }
    }
    if (!co_await bench::ReadMore(ws)) co_return;
  }
}

struct Results {
  std::mutex mu;
  std::vector<std::uint32_t> latencyUs;
  std::uint64_t counted = 0, rejected = 0, sent = 0;
  std::uint64_t late = 0;  // calls: packets not sent because their second had passed
  std::map<std::string, int> failures;  // handshakes that failed, by step
  void add(const std::vector<std::uint32_t>& l, std::uint64_t c) {
    std::lock_guard lock(mu);
    latencyUs.insert(latencyUs.end(), l.begin(), l.end());
    counted += c;
  }
};

double percentileMs(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

std::string hex16(std::uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016" PRIx64, v);
  return b;
}

// A version-4-shaped id whose digits come from two counters.
std::string uuidOf(std::uint64_t a, std::uint64_t b) {
  const std::string h = hex16(a) + hex16(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-8" + h.substr(17, 3) + "-" + h.substr(20, 12);
}

// The room hash the frames carry: the messenger's ROOM_HASH, or empty when it
// has none.
std::string gRoom;

// A chat frame of about `size` bytes; its ciphertext field starts with the
// send time in hex.
std::string chatFrame(const Device& d, std::uint64_t seq, std::int64_t sentNs, std::size_t size) {
  const std::string head = R"({"type":"CHAT_MESSAGE","header":{"msg_id":")" + uuidOf(seq, 0) +
                           R"(","room_hash":")" + gRoom + R"(","sender_pubkey":")" + d.pub +
                           R"(","nonce_iv":"aXY=","ratchet_public_key":"cms=","n":1,"pn":0,"timestamp":)" +
                           std::to_string(std::time(nullptr)) + R"(},"payload":{"encrypted_data":")" +
                           hex16(static_cast<std::uint64_t>(sentNs));
  const std::string tail = R"(","auth_tag":"dGFn"},"signature":"c2ln"})";
  std::string f = head;
  if (head.size() + tail.size() < size) f.append(size - head.size() - tail.size(), 'A');
  return f + tail;
}

// The send time at the start of the string field `field` (with its quotes,
// colon and opening quote), or -1.
std::int64_t sentAtOf(std::string_view frame, std::string_view field = R"("encrypted_data":")") {
  const auto at = frame.find(field);
  if (at == std::string_view::npos || frame.size() < at + field.size() + 16) return -1;
  std::uint64_t v = 0;
  for (char c : frame.substr(at + field.size(), 16))
    v = (v << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return static_cast<std::int64_t>(v);
}

constexpr std::string_view kCiphertextField = R"("ciphertext":")";

// A signed call packet of about `size` bytes for `recipient`; its ciphertext
// starts with the send time in hex. The keys and the MAC are stand-ins: the
// server relays the packet without opening it, and checks only the room, the
// sender, the time and the signature.
std::string callPacket(const Device& d, const std::string& recipient, std::uint64_t seq, std::int64_t sentNs,
                       std::size_t size) {
  static constexpr std::string_view kSenderDH = "c2VuZGVyIGNhbGwga2V5IGFncmVlbWVudCBrZXkhISE=";
  static constexpr std::string_view kRecipientDH = "cmVjaXBpZW50IGNhbGwga2V5IGFncmVlbWVudCBrZXk=";
  static constexpr std::string_view kMAC = "bWFjIG9mIHRoZSBjYWxsIHBhY2tldCEhIQ==";
  constexpr std::size_t kSignatureChars = 88;  // 64 bytes in base64
  const std::string ts = std::to_string(std::time(nullptr));
  const std::string nonce = hex16(seq) + hex16(static_cast<std::uint64_t>(sentNs));
  auto frame = [&](std::string_view ciphertext, std::string_view signature) {
    std::string p = R"({"type":"CALL_PACKET","room":")" + gRoom + R"(","sender":")" + d.pub + R"(","recipient":")" +
                    recipient + R"(","sender_dh":")";
    p.append(kSenderDH).append(R"(","recipient_dh":")").append(kRecipientDH).append(R"(","timestamp":)").append(ts);
    p.append(R"(,"nonce":")").append(nonce).append("\",").append(kCiphertextField).append(ciphertext);
    p.append(R"(","mac":")").append(kMAC).append(R"(","signature":")").append(signature).append(R"("})");
    return p;
  };
  std::string ciphertext = hex16(static_cast<std::uint64_t>(sentNs));
  const std::size_t bare = frame(ciphertext, "").size() + kSignatureChars;
  if (bare < size) ciphertext.append(size - bare, 'A');
  std::string text = "VINU call packet v2";
  for (std::string_view line : {std::string_view(gRoom), std::string_view(d.pub), std::string_view(recipient),
                                kSenderDH, kRecipientDH, std::string_view(ts), std::string_view(nonce),
                                std::string_view(ciphertext), kMAC})
    text.append("\n").append(line);
  return frame(ciphertext, d.sign(text));
}

// The CPU time a process has used (utime+stime), in seconds, or -1.
double cpuSeconds(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A queued frame ready to go: signed, framed and masked before the clock
// starts, so the generator spends its time on the wire, not on the frame.
struct PreparedFrame {
  std::string msgID;
  std::string masked;
};

// The message id and outcome of a "QUEUE_STATUS", found by its fixed keys
// rather than by parsing the whole object: the generator must stay cheaper
// than the server it measures.
std::optional<std::pair<std::string, bool>> queueStatusOf(std::string_view m) {
  if (m.find(R"("type":"QUEUE_STATUS")") == std::string_view::npos) return std::nullopt;
  const auto at = m.find(R"("msg_id":")");
  if (at == std::string_view::npos || at + 10 + 36 > m.size()) return std::nullopt;
  return std::make_pair(std::string(m.substr(at + 10, 36)), m.find(R"("accepted":true)") != std::string_view::npos);
}

// A queued frame for `recipient`, signed over its transcript.
std::string queuedFrame(const Device& d, const std::string& recipient, const std::string& msgID) {
  const std::string ts = std::to_string(std::time(nullptr));
  const std::string data = "c2VjcmV0IG1lc3NhZ2UgZm9yIGFuIG9mZmxpbmUgZGV2aWNlLCBwYWRkZWQgdG8gYSB0eXBpY2FsIHNpemU=";
  const std::string transcript =
      msgID + "|aXY=|" + d.pub + "|" + gRoom + "|cms=|1|0|" + ts + "|" + data + "|dGFn";
  return R"({"type":"CHAT_MESSAGE","recipient_pubkey":")" + recipient + R"(","queue":true,"header":{"msg_id":")" +
         msgID + R"(","room_hash":")" + gRoom + R"(","sender_pubkey":")" + d.pub +
         R"(","nonce_iv":"aXY=","ratchet_public_key":"cms=","n":1,"pn":0,"timestamp":)" + ts +
         R"(},"payload":{"encrypted_data":")" + data + R"(","auth_tag":"dGFn"},"signature":")" + d.sign(transcript) +
         R"("})";
}

void raiseFileLimit() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

// Workers that connect, complete the handshake and disconnect until the time
// is up, each with its own key.
int handshakeLoop(const bench::Target& target, int workers, int threads, int seconds, const std::string& label,
                  const vinu::Bytes* callKey) {
  asio::io_context io(threads);
  std::vector<Device> keys(static_cast<std::size_t>(workers));
  std::atomic<std::uint64_t> accepted{0};
  std::mutex mu;
  std::map<std::string, int> failures;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  for (int w = 0; w < workers; ++w) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&, w, strand]() -> asio::awaitable<void> {
          while (Clock::now() < until) {
            bench::RawWs ws(strand);
            if (const char* why = co_await attach(ws, target, keys[static_cast<std::size_t>(w)], callKey); why) {
              std::lock_guard lock(mu);
              ++failures[why];
            } else {
              ++accepted;
            }
            boost::system::error_code ignored;
            ws.socket.close(ignored);
          }
        },
        asio::detached);
  }
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::string why;
  for (const auto& [step, count] : failures) why += " failed_" + step + "=" + std::to_string(count);
  std::printf("label=%s mode=%s workers=%d accepted=%" PRIu64 " seconds=%.2f handshakes_per_s=%.0f%s\n",
              label.c_str(), callKey != nullptr ? "callshake" : "handshake", workers, accepted.load(), s, static_cast<double>(accepted.load()) / s, why.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vinu::OptionSet options("vinu-bench-devices");
  std::string url, mode, label, callKeyB64;
  std::int64_t devices, threads, concurrency, hold, rate, size, duration, warmup, inflight, frames, serverPid;
  options.String("url", &url, "ws://127.0.0.1:8080/ws",
                 "the messenger's WebSocket URL, ws:// or wss:// (wss accepts any certificate; calls, callshake: its host and port, on the call channel's path)");
  options.String("mode", &mode, "hold", "hold, handshake, fanout, queue, calls or callshake");
  options.String("call-key", &callKeyB64, "", "calls, callshake: the messenger's CALLS_ACCESS_KEY_B64");
  options.String("label", &label, "", "name printed with the results");
  options.String("room", &gRoom, "", "the room hash chat frames carry (the messenger's ROOM_HASH)");
  options.Int("devices", &devices, 64,
              "hold, calls: connections; handshake, callshake: workers; fanout: receivers; queue: senders");
  options.Int("threads", &threads, 2, "client threads");
  options.Int("concurrency", &concurrency, 256, "handshakes under way at once");
  options.Int("hold", &hold, 10, "hold: seconds to stay attached");
  options.Int("rate", &rate, 1000,
              "fanout: frames sent per second; calls: packets per second per connection (the server closes one "
              "that sends more than 64 in a second)");
  options.Int("size", &size, 512, "fanout, calls: frame size in bytes");
  options.Int("duration", &duration, 10, "fanout, calls, handshake, callshake: measured seconds");
  options.Int("warmup", &warmup, 2, "fanout, calls: seconds sent before measuring");
  options.Int("inflight", &inflight, 8, "queue: unconfirmed frames per sender");
  options.Int("frames", &frames, 1000, "queue: frames per sender");
  options.Int("server-pid", &serverPid, 0, "fanout, calls: the messenger's process, whose CPU time is reported");
  if (auto o = options.Parse(argc, argv, std::cerr); o.done()) return o.exitStatus;
  auto parsed = vinu::net::ParseUrl(url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss") ||
      (mode != "hold" && mode != "fanout" && mode != "queue" && mode != "handshake" && mode != "calls" &&
       mode != "callshake")) {
    std::cerr << "vinu-bench-devices: need a ws:// or wss:// URL and a mode of hold, fanout, handshake, queue, calls or callshake\n";
    return 2;
  }
  raiseFileLimit();
  const bool secure = parsed->scheme == "wss";
  bench::Target target{parsed->Hostname(), parsed->Port().empty() ? (secure ? "443" : "80") : parsed->Port(),
                       parsed->rawPath.empty() ? "/" : parsed->rawPath};
  const auto tls = secure ? bench::LoadTlsContext() : nullptr;
  target.tls = tls.get();
  std::optional<vinu::Bytes> callKey;
  if (mode == "calls" || mode == "callshake") {
    auto key = vinu::Base64Decode(callKeyB64);
    if (!key || key->size() != 32 || (mode == "calls" && devices < 2)) {
      std::cerr << "vinu-bench-devices: calls and callshake need a 32-byte -call-key; calls two devices or more\n";
      return 2;
    }
    callKey = std::move(*key);
    target.path = kCallPath;
  }
  const vinu::Bytes* proofKey = callKey ? &*callKey : nullptr;
  bench::Resolve(target);

  if (mode == "handshake" || mode == "callshake")
    return handshakeLoop(target, static_cast<int>(devices), static_cast<int>(threads), static_cast<int>(duration),
                         label, proofKey);
  const int n = static_cast<int>(devices) + (mode == "fanout" ? 1 : 0);  // fanout: the last one sends
  std::vector<Device> keys(static_cast<std::size_t>(n));
  asio::io_context io(static_cast<int>(threads));
  std::vector<std::unique_ptr<bench::RawWs>> conns;
  for (int i = 0; i < n; ++i) conns.push_back(std::make_unique<bench::RawWs>(asio::make_strand(io)));

  std::atomic<int> attached{0}, failed{0}, started{0};
  std::atomic<bool> go{false}, closing{false};
  std::atomic<int> closedByServer{0};  // calls: connections that ended before the generator closed them
  std::atomic<std::int64_t> measureFrom{0}, measureTo{0};
  Results results;
  std::vector<std::string> recipients;  // queue mode: offline devices
  if (mode == "queue") {
    // At most 500 frames wait for any one recipient, under the mailbox's
    // per-recipient limit.
    const auto total = static_cast<std::size_t>(devices * frames);
    for (std::size_t i = 0; i < total / 500 + 1; ++i) recipients.push_back(Device().pub);
  }
  // Queue mode signs every frame before the clock starts.
  std::vector<std::vector<PreparedFrame>> prepared(mode == "queue" ? static_cast<std::size_t>(n) : 0);
  for (std::size_t s = 0; s < prepared.size(); ++s)
    for (std::int64_t k = 0; k < frames; ++k) {
      const auto global = s * static_cast<std::size_t>(frames) + static_cast<std::size_t>(k);
      const std::string id = uuidOf(s, static_cast<std::uint64_t>(k));
      prepared[s].push_back({id, bench::MaskedFrame(queuedFrame(keys[s], recipients[global % recipients.size()], id))});
    }

  const auto connectStart = nowNs();
  std::atomic<std::int64_t> lastAttachNs{0}, lastStatusNs{0};
  // Handshakes start `concurrency` at a time; each finished one starts the next.
  std::function<void()> startNext;
  startNext = [&] {
    const int i = started.fetch_add(1);
    if (i >= n) return;
    auto& ws = *conns[static_cast<std::size_t>(i)];
    asio::co_spawn(
        ws.get_executor(),
        [&, i]() -> asio::awaitable<void> {
          const char* why = co_await attach(ws, target, keys[static_cast<std::size_t>(i)], proofKey);
          const bool ok = why == nullptr;
          if (!ok) {
            std::lock_guard lock(results.mu);
            ++results.failures[why];
          }
          if (ok) {
            ++attached;
            lastAttachNs = nowNs();
          } else {
            ++failed;
          }
          startNext();
          if (!ok) co_return;
          asio::steady_timer wait(ws.get_executor());
          // Attached devices keep reading, as real ones do: every attach sends
          // presence to every device already there.
          while (!go.load() && mode != "hold") {
            wait.expires_after(std::chrono::milliseconds(2));
            co_await wait.async_wait(kAwait);
          }
          if (mode == "fanout" && i == n - 1) {
            // The sender: `rate` frames a second in 1 ms steps.
            const double perMs = static_cast<double>(rate) / 1000.0;
            double credit = 0;
            auto next = Clock::now();
            std::uint64_t seq = 0, inWindow = 0;
            while (nowNs() < measureTo.load()) {
              next += std::chrono::milliseconds(1);
              wait.expires_at(next);
              co_await wait.async_wait(kAwait);
              for (credit += perMs; credit >= 1; credit -= 1) {
                const auto t = nowNs();
                if (t >= measureTo.load()) break;
                if (!co_await bench::Write(ws, bench::MaskedFrame(chatFrame(keys[static_cast<std::size_t>(i)], seq++, t,
                                                                            static_cast<std::size_t>(size)))))
                  co_return;
                if (t >= measureFrom.load()) ++inWindow;
              }
            }
            std::lock_guard lock(results.mu);
            results.sent += inWindow;
          } else if (mode == "calls") {
            // One coroutine sends while this one reads; the strand keeps them
            // apart, and the reader leaves its pongs to the sender.
            auto pongs = std::make_shared<std::string>();
            asio::co_spawn(
                ws.get_executor(),
                [&, i, pongs]() -> asio::awaitable<void> {
                  using namespace std::chrono_literals;
                  using Sys = std::chrono::system_clock;
                  const auto& me = keys[static_cast<std::size_t>(i)];
                  // The server counts frames per Unix second, so each second has
                  // `rate` fixed slots and a slot whose second has passed is
                  // skipped rather than sent late. The slots are those of
                  // `rate`+1 a second with the last left empty: a packet the
                  // server reads a little after its second ends then still
                  // finds room in the next. Connections are staggered within a
                  // slot so that they do not all send at the same instant.
                  const auto slot = std::chrono::nanoseconds(1s) / (rate + 1);
                  const auto offset = slot * i / n;
                  asio::system_timer timer(ws.get_executor());
                  auto second = std::chrono::floor<std::chrono::seconds>(Sys::now()) + 1s;
                  std::uint64_t seq = 0, inWindow = 0, late = 0;
                  std::string bytes;
                  for (bool more = true; more; second += 1s) {
                    for (std::int64_t k = 0; k < rate; ++k) {
                      timer.expires_at(second + slot * k + offset);
                      co_await timer.async_wait(kAwait);
                      const auto t = nowNs();
                      if (t >= measureTo.load()) {
                        more = false;
                        break;
                      }
                      if (Sys::now() >= second + 1s) {
                        if (t >= measureFrom.load()) ++late;
                        continue;
                      }
                      const auto& to = keys[static_cast<std::size_t>(
                          (static_cast<std::uint64_t>(i) + 1 + seq % static_cast<std::uint64_t>(n - 1)) %
                          static_cast<std::uint64_t>(n))];
                      bytes.swap(*pongs);
                      pongs->clear();
                      bytes += bench::MaskedFrame(callPacket(me, to.pub, seq++, t, static_cast<std::size_t>(size)));
                      if (!co_await bench::Write(ws, bytes)) {
                        more = false;
                        break;
                      }
                      bytes.clear();
                      if (t >= measureFrom.load()) ++inWindow;
                    }
                  }
                  std::lock_guard lock(results.mu);
                  results.sent += inWindow;
                  results.late += late;
                },
                asio::detached);
            std::vector<std::uint32_t> local;
            std::uint64_t counted = 0;
            co_await readAll(
                ws,
                [&](std::string_view m) {
                  const auto sent = sentAtOf(m, kCiphertextField);
                  if (sent >= measureFrom.load(std::memory_order_relaxed) &&
                      sent < measureTo.load(std::memory_order_relaxed)) {
                    local.push_back(
                        static_cast<std::uint32_t>(std::min<std::int64_t>((nowNs() - sent) / 1000, UINT32_MAX)));
                    ++counted;
                  }
                },
                pongs.get());
            if (!closing.load()) ++closedByServer;
            results.add(local, counted);
          } else if (mode == "fanout" || mode == "hold") {
            std::vector<std::uint32_t> local;
            std::uint64_t counted = 0;
            co_await readAll(ws, [&](std::string_view m) {
              const auto sent = sentAtOf(m);
              if (sent >= measureFrom.load(std::memory_order_relaxed) && sent < measureTo.load(std::memory_order_relaxed)) {
                local.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>((nowNs() - sent) / 1000, UINT32_MAX)));
                ++counted;
              }
            });
            results.add(local, counted);
          } else {
            // Queue: keep `inflight` frames unconfirmed; match statuses by id.
            auto& mine = prepared[static_cast<std::size_t>(i)];
            std::unordered_map<std::string, std::int64_t> pending;
            std::vector<std::uint32_t> local;
            std::uint64_t accepted = 0, rejected = 0;
            std::size_t nextFrame = 0;
            std::string text;
            std::string batch;
            auto onStatus = [&](std::string_view m) {
              auto status = queueStatusOf(m);
              if (!status) return;
              auto it = pending.find(status->first);
              if (it == pending.end()) return;
              local.push_back(static_cast<std::uint32_t>((nowNs() - it->second) / 1000));
              pending.erase(it);
              ++(status->second ? accepted : rejected);
            };
            while (nextFrame < mine.size() || !pending.empty()) {
              // Every free slot is filled with one write.
              batch.clear();
              for (; nextFrame < mine.size() && pending.size() < static_cast<std::size_t>(inflight); ++nextFrame) {
                const auto& f = mine[nextFrame];
                pending.emplace(f.msgID, nowNs());
                batch += f.masked;
              }
              if (!batch.empty() && !co_await bench::Write(ws, batch)) goto done;
              if (!co_await bench::NextMessage(ws, text)) goto done;
              onStatus(text);
              // Statuses that came with it are taken too before refilling, so
              // that one write fills every slot they freed.
              for (bench::Frame f; bench::NextFrame(ws, f);) {
                if (f.opcode == bench::op::kClose) goto done;
                if (f.opcode == bench::op::kText) onStatus(f.payload);
                if (f.opcode == bench::op::kPing && !co_await bench::Write(ws, bench::MaskedFrame(f.payload, bench::op::kPong)))
                  goto done;
              }
            }
          done:
            results.add(local, accepted);
            std::lock_guard lock(results.mu);
            results.rejected += rejected;
            results.sent += nextFrame;
            const auto t = nowNs();
            for (auto seen = lastStatusNs.load(); seen < t && !lastStatusNs.compare_exchange_weak(seen, t);) {
            }
          }
        },
        asio::detached);
  };
  for (std::int64_t k = 0; k < std::min<std::int64_t>(concurrency, n); ++k) startNext();

  std::vector<std::thread> pool;
  for (std::int64_t t = 0; t < threads; ++t) pool.emplace_back([&] { io.run(); });
  while (attached.load() + failed.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double connectS = static_cast<double>(lastAttachNs.load() - connectStart) / 1e9;
  const double handshakesPerS = connectS > 0 ? attached.load() / connectS : 0;

  const auto start = nowNs();
  const bool windowed = mode == "fanout" || mode == "calls";
  if (windowed) {  // the window is known before anyone looks at it
    measureFrom = start + warmup * 1'000'000'000;
    measureTo = measureFrom.load() + duration * 1'000'000'000;
  }
  go = true;
  double serverCpuS = -1;
  if (mode == "hold") {
    std::printf("holding %d\n", attached.load());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
  } else if (windowed) {
    const auto at = [](std::int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); };
    std::this_thread::sleep_until(at(measureFrom.load()));
    const double cpuFrom = serverPid > 0 ? cpuSeconds(serverPid) : -1;
    std::this_thread::sleep_until(at(measureTo.load()));
    if (cpuFrom >= 0) serverCpuS = cpuSeconds(serverPid) - cpuFrom;
    std::this_thread::sleep_until(at(measureTo.load()) + std::chrono::seconds(2));
  } else {
    for (;;) {
      {
        std::lock_guard lock(results.mu);
        if (results.latencyUs.size() + results.rejected >= static_cast<std::size_t>(devices * frames)) break;
      }
      if (nowNs() - start > 600'000'000'000) break;  // give up after ten minutes
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Every connection's coroutine records what it saw when its socket closes.
  closing = true;
  for (auto& c : conns)
    asio::post(c->get_executor(), [&c] {
      boost::system::error_code ignored;
      c->socket.close(ignored);
    });
  for (auto& t : pool) t.join();

  char line[768];
  auto& l = results.latencyUs;
  // The server's CPU time over the window, and per unit of work.
  auto cpu = [&](const char* unit, std::uint64_t done) {
    if (serverCpuS < 0) return std::string();
    char b[128];
    std::snprintf(b, sizeof b, " server_cpu_s=%.2f cpu_us_per_%s=%.2f", serverCpuS, unit,
                  done > 0 ? serverCpuS * 1e6 / static_cast<double>(done) : 0.0);
    return std::string(b);
  };
  if (mode == "hold") {
    std::snprintf(line, sizeof line, "attached=%d failed=%d connect_s=%.2f handshakes_per_s=%.0f", attached.load(),
                  failed.load(), connectS, handshakesPerS);
  } else if (mode == "fanout") {
    std::snprintf(line, sizeof line,
                  "attached=%d failed=%d receivers=%" PRId64 " size=%" PRId64 " rate=%" PRId64 " sent=%" PRIu64
                  " expected=%" PRIu64 " delivered=%" PRIu64 " deliveries_per_s=%.0f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f",
                  attached.load(), failed.load(), devices, size, rate, results.sent,
                  results.sent * static_cast<std::uint64_t>(devices), results.counted,
                  static_cast<double>(results.counted) / static_cast<double>(duration), percentileMs(l, 0.5),
                  percentileMs(l, 0.99), percentileMs(l, 1.0));
    std::strncat(line, cpu("delivery", results.counted).c_str(), sizeof line - std::strlen(line) - 1);
  } else if (mode == "calls") {
    std::snprintf(line, sizeof line,
                  "attached=%d failed=%d connections=%" PRId64 " size=%" PRId64 " rate=%" PRId64 " sent=%" PRIu64
                  " late=%" PRIu64 " relayed=%" PRIu64 " packets_per_s=%.0f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f"
                  " closed=%d",
                  attached.load(), failed.load(), devices, size, rate, results.sent, results.late, results.counted,
                  static_cast<double>(results.counted) / static_cast<double>(duration), percentileMs(l, 0.5),
                  percentileMs(l, 0.99), percentileMs(l, 1.0), closedByServer.load());
    std::strncat(line, cpu("packet", results.counted).c_str(), sizeof line - std::strlen(line) - 1);
  } else {
    const double s = static_cast<double>(lastStatusNs.load() - start) / 1e9;
    std::snprintf(line, sizeof line,
                  "attached=%d failed=%d senders=%" PRId64 " inflight=%" PRId64 " sent=%" PRIu64 " accepted=%" PRIu64
                  " rejected=%" PRIu64 " seconds=%.2f accepted_per_s=%.0f p50_ms=%.3f p99_ms=%.3f",
                  attached.load(), failed.load(), devices, inflight, results.sent, results.counted, results.rejected, s,
                  s > 0 ? static_cast<double>(results.counted) / s : 0, percentileMs(l, 0.5), percentileMs(l, 0.99));
  }
  std::string why;
  for (const auto& [step, count] : results.failures) why += " failed_" + step + "=" + std::to_string(count);
  std::printf("label=%s mode=%s %s%s\n", label.c_str(), mode.c_str(), line, why.c_str());
  return failed.load() > 0 || closedByServer.load() > 0 ? 1 : 0;
}
