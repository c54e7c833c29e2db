// Asio and Beast types shared by the runtime's implementation files. Only the
// .cpp files of this folder include this header: it costs tens of seconds per
// translation unit, which is why the public headers hide it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http/internal/route_target.h"
#include "core/http/internal/tracker.h"
#include "core/http/server.h"

namespace vinu::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// Every awaited operation reports its error as a value instead of throwing.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Each connection runs on the executor of one of the runtime's loops. A loop
// has exactly one thread, so that executor alone keeps a connection's handlers
// from running at once: a strand on top would only add a lock and a queue to
// every completion (5 % of the gateway's processor time per lookup).
using LoopExecutor = asio::io_context::executor_type;
inline LoopExecutor LoopExecutorOf(const asio::any_io_executor& ex) { return *ex.target<LoopExecutor>(); }

using PlainStream = tcp::socket;
// Asio's TLS stream: outgoing connections, and accepted ones on Windows.
using TlsStream = asio::ssl::stream<tcp::socket>;
// Accepted TLS connections (internal/socket_tls_stream.h on POSIX).
#if defined(_WIN32)
using ServerTlsStream = TlsStream;
#else
class SocketTlsStream;
using ServerTlsStream = SocketTlsStream;
#endif
using HeadParser = bhttp::request_parser<bhttp::empty_body>;

// One event loop per thread. A connection's handlers all run on the loop it
// was accepted onto; work for another connection (a frame to deliver) is
// posted to that connection's loop, whose one thread picks it up. One loop
// run by every thread instead has every thread take one lock and wake the
// others for each handler: on 15 cores the chat fan-out then spent 70 µs of
// processor time per delivery against 12 µs on 2.
class Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1) {}
  // Destroys the handlers still waiting, as the destructor would. A handler of
  // one loop may hold objects of another (a socket accepted onto another loop
  // waits on the listener's), so every loop does this before any goes.
  void DestroyHandlers() { shutdown(); }
};

struct RuntimeCore {
  explicit RuntimeCore(unsigned n);
  ~RuntimeCore();
  unsigned threadCount;
  // The first loop: timers, listeners, outgoing clients and what is posted to
  // the runtime, and a share of the connections.
  Loop io;
  // The loops of the further threads.
  std::vector<std::unique_ptr<Loop>> more;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<unsigned> nextLoop{0};
  // Loop i of threadCount: io, then the others.
  asio::io_context& loop(unsigned i) { return i == 0 ? io : *more[i - 1]; }
  // The loop for a new connection, in turn.
  asio::io_context& loopForConnection();
  std::mutex mu;
  std::vector<std::thread> threads;
  bool started = false;
  // Threads for work that blocks (disk syncs), made on first use.
  std::unique_ptr<asio::thread_pool> blocking;
  bool stopped = false;
};

// True on a thread that runs this runtime's loop. In runtime.cpp.
bool currentRuntimeIs(const RuntimeCore& core);

// Calls fn on the executor, at once when already running in it.
template <class Executor, class Fn>
void RunOn(const Executor& ex, Fn&& fn) {
  if (ex.running_in_this_thread()) fn();
  else asio::post(ex, std::forward<Fn>(fn));
}

// A deadline that only costs a store when it moves later, which it does on
// every message and every write: the timer is re-armed only when the deadline
// moves earlier than the timer's expiry, and a timer that fires early just
// waits again for the current deadline. Used on one loop only.
class Watchdog {
 public:
  explicit Watchdog(const asio::any_io_executor& ex) : timer_(ex) {}

  // owner keeps this object alive for as long as a wait is pending; onExpire
  // runs on the owner's loop when a deadline passes unmoved.
  void Init(std::weak_ptr<void> owner, std::function<void()> onExpire) {
    owner_ = std::move(owner);
    onExpire_ = std::move(onExpire);
  }
  void Set(Duration fromNow) {
    if (fromNow <= Duration::zero()) Clear();
    else SetAt(std::chrono::steady_clock::now() + fromNow);
  }
  void SetAt(SteadyTime t) {
    deadline_ = t;
    if (stopped_) return;
    if (!armed_ || t < timer_.expiry()) arm(t);
  }
  void Clear() { deadline_ = SteadyTime::max(); }
  void Stop() {
    stopped_ = true;
    deadline_ = SteadyTime::max();
    timer_.cancel();
  }
  bool Expired() const { return expired_; }

 private:
  void arm(SteadyTime t) {
    timer_.expires_at(t);
    armed_ = true;
    const auto gen = ++generation_;
    timer_.async_wait([this, gen, weak = owner_](boost::system::error_code) {
      auto keep = weak.lock();
      if (!keep || gen != generation_) return;
      armed_ = false;
      if (stopped_ || deadline_ == SteadyTime::max()) return;
      if (std::chrono::steady_clock::now() >= deadline_) {
        deadline_ = SteadyTime::max();
        expired_ = true;
        onExpire_();
      } else {
        arm(deadline_);
      }
    });
  }

  asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> onExpire_;
  SteadyTime deadline_ = SteadyTime::max();
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool stopped_ = false;
  bool expired_ = false;
};

// What every connection of one server shares.
struct ServerContext {
  ServerContext(RuntimeCore& rt, ServerOptions opt, Dispatcher d)
      : runtime(rt), options(std::move(opt)), dispatcher(std::move(d)) {}
  RuntimeCore& runtime;
  ServerOptions options;
  Dispatcher dispatcher;
  ConnTracker tracker;
  std::unique_ptr<asio::ssl::context> tls;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> closing{false};
};

// Builds the server-side TLS context (TLS 1.2 minimum) for a fixed
// certificate or a chooser called at every handshake. In tls.cpp.
Result<std::unique_ptr<asio::ssl::context>> MakeServerTlsContext(const TlsServerConfig& config);
// The client-side context: TLS 1.2 minimum, peer verification on, roots given
// or the system's. In tls.cpp.
Result<std::unique_ptr<asio::ssl::context>> MakeClientTlsContext(const std::optional<TlsRoots>& roots);
// Makes the handshake of this stream check the certificate against host (a
// DNS name or an IP literal) and sends SNI for names. In tls.cpp.
Result<void> PrepareClientTls(TlsStream& stream, const std::string& host);

// Answers an accepted upgrade with `switching` (the 101 response) and runs
// the WebSocket until it ends; the HTTP connection has handed the stream over.
// In websocket.cpp.
template <class Stream>
void StartWebSocket(std::shared_ptr<ServerContext> ctx, Stream stream, std::string switching, Request head,
                    const UpgradeTarget& target);

// What the connection does after the proxy has handled one request.
enum class ProxyOutcome { KeepAlive, Close };

// Forwards one request to the proxy's backend and its response back, or relays
// an upgraded connection until either side closes (calling onUpgraded first).
// The request head is parsed; its body is still unread. In proxy.cpp.
template <class Stream>
asio::awaitable<ProxyOutcome> ServeProxy(ServerContext& ctx, Stream& stream, beast::flat_buffer& buffer,
                                         HeadParser& parser, const Request& head, const ReverseProxy& proxy,
                                         std::function<void()> onUpgraded);

// Closes the TCP connection under a stream of either kind, ignoring errors.
void CloseSocket(tcp::socket& s);
// Closes at once with a reset, throwing away what the kernel still holds to
// send: for a peer that is abandoned (too slow, silent, or dropped), so that
// its unread data does not linger on in an orphaned socket.
void AbortSocket(tcp::socket& s);
inline tcp::socket& LowestSocket(PlainStream& s) { return s; }
inline tcp::socket& LowestSocket(TlsStream& s) { return s.next_layer(); }

// "ip:port" ("[v6]:port") and the IP alone, for Request.
std::string EndpointText(const tcp::endpoint& ep);

}  // namespace vinu::http::detail
