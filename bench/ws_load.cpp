// vinu-ws-load: a WebSocket load generator for any of our WebSocket servers.
//
// Broadcast mode (default): `receivers` connections only read, `senders`
// connections write text frames of `size` bytes at `rate` frames per second in
// total, and every receiver is expected to get every frame (the server fans
// them out). Echo mode: `receivers` connections each send their share of the
// rate and expect their own frames back.
//
// Each frame starts with its send time, so latency is measured from the
// sender's write to a receiver's read within this one process. Frames sent
// during the warm-up are delivered but not counted; the figures cover the
// `duration` after it. Output is one line of key=value pairs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "raw_ws.h"
#include "core/options.h"
#include "core/url.h"

namespace {

namespace asio = boost::asio;
namespace bench = vinu::bench;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Settings {
  std::string host, port, path;
  int receivers = 64, senders = 1, size = 256, threads = 1;
  double rate = 1000, durationS = 10, warmupS = 2;
  bool echo = false;
  std::string label;
};

// The measurement window, fixed once every connection is up.
struct Window {
  std::atomic<std::int64_t> startNs{0}, measureFromNs{0}, measureToNs{0};
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Collected {
  std::mutex mu;
  std::vector<std::uint32_t> latencyUs;
  std::uint64_t counted = 0;   // deliveries of frames sent inside the window
  std::uint64_t sentInWindow = 0;
  int closedEarly = 0;
  int failedToConnect = 0;
};

using bench::RawWs;
using Ws = RawWs;

std::string frameAt(std::int64_t ns, std::uint64_t seq, int size) {
  char head[40];
  const int n = std::snprintf(head, sizeof head, "%016" PRIx64 "%016" PRIx64, static_cast<std::uint64_t>(ns), seq);
  std::string f(head, static_cast<std::size_t>(n));
  if (static_cast<int>(f.size()) < size) f.append(static_cast<std::size_t>(size) - f.size(), 'x');
  return f;
}

std::int64_t sentAt(std::string_view frame) {
  if (frame.size() < 16) return -1;
  std::uint64_t v = 0;
  for (char c : frame.substr(0, 16)) v = (v << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return static_cast<std::int64_t>(v);
}

// Reads until the connection ends or the run is over, counting frames sent
// inside the measurement window. Server frames are unmasked; every frame a
// read brings is parsed where it lies.
asio::awaitable<void> readLoop(Ws& ws, const Window& w, Collected& out, const std::atomic<bool>& finished) {
  std::vector<std::uint32_t> local;
  std::uint64_t counted = 0;
  for (;;) {
    bench::Frame f;
    bool closed = false;
    while (bench::NextFrame(ws, f)) {
      if (f.opcode == bench::op::kClose) {
        closed = true;  // the server closed
        break;
      }
      if (f.opcode == bench::op::kText || f.opcode == bench::op::kBinary) {
        const auto sent = sentAt(f.payload);
        if (sent >= w.measureFromNs.load(std::memory_order_relaxed) &&
            sent < w.measureToNs.load(std::memory_order_relaxed)) {
          local.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>((nowNs() - sent) / 1000, UINT32_MAX)));
          ++counted;
        }
      }
    }
    if (closed) break;
    if (!co_await bench::ReadMore(ws)) {
      if (!finished.load()) {
        std::lock_guard lock(out.mu);
        ++out.closedEarly;
      }
      break;
    }
  }
  std::lock_guard lock(out.mu);
  out.latencyUs.insert(out.latencyUs.end(), local.begin(), local.end());
  out.counted += counted;
}

// Writes `rate` frames per second in 1 ms steps until the window closes.
asio::awaitable<void> sendLoop(Ws& ws, double rate, int size, const Window& w, Collected& out) {
  asio::steady_timer tick(ws.get_executor());
  const double perMs = rate / 1000.0;
  double credit = 0;
  std::uint64_t seq = 0, inWindow = 0;
  auto next = Clock::now();
  while (nowNs() < w.measureToNs.load()) {
    next += std::chrono::milliseconds(1);
    tick.expires_at(next);
    co_await tick.async_wait(kAwait);
    credit += perMs;
    while (credit >= 1) {
      credit -= 1;
      const auto ns = nowNs();
      if (ns >= w.measureToNs.load()) break;
      const std::string f = bench::MaskedFrame(frameAt(ns, seq++, size));
      auto [ec, n] = co_await asio::async_write(ws.socket, asio::buffer(f), kAwait);
      if (ec) {
        std::lock_guard lock(out.mu);
        ++out.closedEarly;
        co_return;
      }
      if (ns >= w.measureFromNs.load()) ++inWindow;
    }
  }
  std::lock_guard lock(out.mu);
  out.sentInWindow += inWindow;
}

double percentileMs(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  vinu::OptionSet options("vinu-ws-load");
  std::string url, mode, label;
  std::int64_t receivers, senders, size, threads, rateI;
  std::int64_t durationS, warmupS;
  options.String("url", &url, "ws://127.0.0.1:8080/ws", "WebSocket URL (ws only)");
  options.String("mode", &mode, "broadcast", "broadcast or echo");
  options.String("label", &label, "", "name printed with the results");
  options.Int("receivers", &receivers, 64, "reading connections (echo: all connections)");
  options.Int("senders", &senders, 1, "sending connections (broadcast mode)");
  options.Int("size", &size, 256, "frame size in bytes (at least 32)");
  options.Int("rate", &rateI, 1000, "frames sent per second in total");
  options.Int("duration", &durationS, 10, "measured seconds");
  options.Int("warmup", &warmupS, 2, "seconds sent before measuring");
  options.Int("threads", &threads, 1, "client threads");
  if (auto o = options.Parse(argc, argv, std::cerr); o.done()) return o.exitStatus;

  auto parsed = vinu::net::ParseUrl(url);
  if (!parsed || parsed->scheme != "ws") {
    std::cerr << "vinu-ws-load: need a ws:// URL\n";
    return 2;
  }
  Settings s;
  s.host = parsed->Hostname();
  s.port = parsed->Port().empty() ? "80" : parsed->Port();
  s.path = parsed->rawPath.empty() ? "/" : parsed->rawPath;
  s.receivers = static_cast<int>(receivers);
  s.senders = mode == "echo" ? 0 : static_cast<int>(senders);
  s.size = std::max<int>(32, static_cast<int>(size));
  s.threads = std::max<int>(1, static_cast<int>(threads));
  s.rate = static_cast<double>(rateI);
  s.echo = mode == "echo";
  bench::Target target{s.host, s.port, s.path};
  bench::Resolve(target);

  asio::io_context io(s.threads);
  Window window;
  Collected out;
  std::atomic<bool> finished{false};
  std::atomic<int> connected{0};
  const int total = s.receivers + s.senders;
  std::vector<std::unique_ptr<Ws>> conns;
  for (int i = 0; i < total; ++i) conns.push_back(std::make_unique<Ws>(asio::make_strand(io)));

  for (int i = 0; i < total; ++i) {
    Ws& ws = *conns[static_cast<std::size_t>(i)];
    const bool sender = i >= s.receivers;
    asio::co_spawn(
        ws.get_executor(),
        [&, sender]() -> asio::awaitable<void> {
          if (!co_await bench::Connect(ws, target)) {
            std::lock_guard lock(out.mu);
            ++out.failedToConnect;
            ++connected;
            co_return;
          }
          ++connected;
          // Everyone waits for the window to be set once all are connected.
          asio::steady_timer wait(ws.get_executor());
          while (window.startNs.load() == 0) {
            wait.expires_after(std::chrono::milliseconds(1));
            co_await wait.async_wait(kAwait);
          }
          if (sender) {
            co_await sendLoop(ws, s.rate / s.senders, s.size, window, out);
          } else if (s.echo) {
            asio::co_spawn(ws.get_executor(), sendLoop(ws, s.rate / s.receivers, s.size, window, out), asio::detached);
            co_await readLoop(ws, window, out, finished);
          } else {
            co_await readLoop(ws, window, out, finished);
          }
        },
        asio::detached);
  }

  std::vector<std::thread> pool;
  for (int t = 0; t < s.threads; ++t) pool.emplace_back([&] { io.run(); });

  while (connected.load() < total) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Frames sent before the server has taken in the last upgrades fall in the
  // warm-up and are not counted.
  const auto start = nowNs();
  window.measureFromNs = start + static_cast<std::int64_t>(warmupS) * 1'000'000'000;
  window.measureToNs = window.measureFromNs.load() + static_cast<std::int64_t>(durationS) * 1'000'000'000;
  window.startNs = start;

  std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(window.measureToNs.load())) +
                                std::chrono::seconds(2));
  finished = true;
  for (auto& c : conns)
    asio::post(c->get_executor(), [&c] {
      boost::system::error_code ignored;
      c->socket.close(ignored);
    });
  for (auto& t : pool) t.join();

  const std::uint64_t expected = out.sentInWindow * static_cast<std::uint64_t>(s.echo ? 1 : s.receivers);
  const double perSecond = static_cast<double>(out.counted) / static_cast<double>(durationS);
  std::printf(
      "label=%s mode=%s receivers=%d senders=%d size=%d rate=%.0f duration_s=%" PRId64
      " sent=%" PRIu64 " expected=%" PRIu64 " delivered=%" PRIu64 " deliveries_per_s=%.0f p50_ms=%.3f p90_ms=%.3f"
      " p99_ms=%.3f max_ms=%.3f closed_early=%d failed_connect=%d\n",
      label.c_str(), mode.c_str(), s.receivers, s.senders, s.size, s.rate, durationS, out.sentInWindow, expected,
      out.counted, perSecond, percentileMs(out.latencyUs, 0.50), percentileMs(out.latencyUs, 0.90),
      percentileMs(out.latencyUs, 0.99), percentileMs(out.latencyUs, 1.0), out.closedEarly, out.failedToConnect);
  return out.failedToConnect > 0 ? 1 : 0;
}
