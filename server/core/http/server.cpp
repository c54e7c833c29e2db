// The HTTP/1.1 server: accept loops, one coroutine per connection on one of
// the runtime's loops, request heads handed to the dispatcher, and shutdown.
#include "core/http/server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <tuple>

#include "core/address.h"
#include "core/calendar.h"
#include "core/sockets.h"
#include "core/http/internal/asio.h"
#include "core/http/internal/socket_tls_stream.h"
#include "core/http/internal/fixed_headers.h"
#include "core/http/internal/ws_protocol.h"
#include "core/url.h"

namespace vinu::http {
namespace detail {

void CloseSocket(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

void AbortSocket(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

std::string EndpointText(const tcp::endpoint& ep) {
  return net::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

namespace {

constexpr std::size_t kReadChunk = 4096;
// How long a connection closed after an error keeps reading what the client
// still sends, so that the kernel does not answer it with a reset that could
// destroy our error response before the client reads it.
constexpr auto kLinger = std::chrono::milliseconds(500);

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once per second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    UtcFields(now, tm);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedAt = now;
  }
  return cached;
}

// The answer to a request that never reached a handler: a status line, a
// plain-text body naming the status, and the end of the connection.
std::string rawError(int status) {
  const std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

bool transientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

Duration firstNonZero(Duration a, Duration b) { return a > Duration::zero() ? a : b; }

// The earliest of start + each non-zero limit; max when both are zero.
SteadyTime deadlineFrom(SteadyTime start, Duration a, Duration b) {
  SteadyTime t = SteadyTime::max();
  if (a > Duration::zero()) t = std::min(t, start + a);
  if (b > Duration::zero()) t = std::min(t, start + b);
  return t;
}

Result<Request> makeHead(const bhttp::request<bhttp::empty_body>& msg, const std::string& remote,
                         const std::string& remoteIp, bool tls) {
  Request head;
  head.method = std::string(msg.method_string());
  head.target = std::string(msg.target());
  std::string_view target = head.target;
  if (!target.empty() && target[0] == '/') {
    const auto q = target.find('?');
    head.rawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) head.rawQuery = std::string(target.substr(q + 1));
  } else if (target == "*") {
    head.rawPath = "*";
  } else {
    // Absolute form, as proxies send it.
    auto url = net::ParseUrl(target);
    if (!url || url->host.empty()) return Fail("bad request target");
    head.rawPath = url->rawPath.empty() ? "/" : url->rawPath;
    head.rawQuery = url->rawQuery;
  }
  auto decoded = net::PercentDecode(head.rawPath);
  if (!decoded) return Fail("bad request path");
  head.path = std::move(*decoded);
  head.version = static_cast<int>(msg.version());
  for (const auto& f : msg) head.headers.Add(f.name_string(), f.value());
  head.remoteAddress = remote;
  head.remoteIp = remoteIp;
  head.tls = tls;
  return head;
}

bool isBodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool isFramingHeader(std::string_view name) {
  for (std::string_view n : {"Content-Length", "Transfer-Encoding", "Connection"})
    if (name.size() == n.size() && std::equal(name.begin(), name.end(), n.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  return false;
}

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, ServerTlsStream>;

// The reply slot whose asynchronous handler this thread is running right now.
thread_local const ReplySlot* answeringInline = nullptr;

// One accepted connection: reads requests one after another and answers them,
// until the client goes, a limit is hit, or the connection is handed to a
// WebSocket. Everything runs on the connection's loop.
template <class Stream>
class HttpConnection final : public Tracked, public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  HttpConnection(std::shared_ptr<ServerContext> ctx, Stream stream, const tcp::endpoint& remote)
      : ctx_(std::move(ctx)),
        stream_(std::move(stream)),
        ex_(LowestSocket(stream_).get_executor()),
        watchdog_(ex_),
        wake_(ex_),
        remote_(EndpointText(remote)),
        remoteIp_(remote.address().to_string()) {}

  void Begin() {
    auto self = this->shared_from_this();
    watchdog_.Init(self, [this] { dropNow(); });
    trackId_ = ctx_->tracker.Add(std::weak_ptr<Tracked>(self));
    // The coroutine holds its own reference, so the connection outlives it.
    asio::co_spawn(ex_, run(self), asio::detached);
  }

  void Drop() override {
    asio::post(ex_, [self = this->shared_from_this()] { self->dropNow(); });
  }

  void DropIfIdle() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      if (self->idle_) self->dropNow();
      else self->closeAfterResponse_ = true;
    });
  }

 private:
  void dropNow() {
    dropped_ = true;
    if (!handedOver_) CloseSocket(LowestSocket(stream_));
    wake_.cancel();
  }

  bool stopping() const { return dropped_ || ctx_->closing.load() || ctx_->shuttingDown.load(); }

  asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<HttpConnection> keep) {
    co_await serve();
    watchdog_.Stop();
    if (!handedOver_ && !dropped_) CloseSocket(LowestSocket(stream_));
    ctx_->tracker.Remove(trackId_);
  }

  asio::awaitable<void> serve() {
    const auto& opt = ctx_->options;
    if constexpr (kIsTls<Stream>) {
      watchdog_.Set(firstNonZero(opt.readHeaderTimeout, opt.readTimeout));
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kAwait);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      // Between requests: wait for the next one's first byte.
      idle_ = true;
      if (closeAfterResponse_ || stopping()) co_return;
      if (buffer.size() == 0) {
        watchdog_.Set(first ? firstNonZero(opt.readHeaderTimeout, opt.readTimeout)
                            : firstNonZero(opt.idleTimeout, opt.readTimeout));
        auto [ec, n] = co_await stream_.async_read_some(buffer.prepare(kReadChunk), kAwait);
        if (ec) co_return;
        buffer.commit(n);
      }
      if (dropped_) co_return;
      idle_ = false;
      first = false;
      const bool keepAlive = co_await serveOne(buffer);
      if (!keepAlive || handedOver_) co_return;
    }
  }

  // Reads until the buffer holds a whole request head, or fails with
  // header_limit once `limit` bytes hold none. Beast's parser applies its
  // head limit to each piece it is handed after it has taken whole fields
  // from the previous one, so a head arriving over several reads could grow
  // without bound; gathered here first, the head reaches the parser in one
  // piece and its limit counts the whole head.
  asio::awaitable<boost::system::error_code> readWholeHead(beast::flat_buffer& buffer, std::size_t limit) {
    using boost::system::error_code;
    std::size_t searched = 0;
    for (;;) {
      const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (seen.find("\r\n\r\n", searched < 3 ? 0 : searched - 3) != std::string_view::npos) co_return error_code{};
      if (seen.size() >= limit) co_return error_code(bhttp::error::header_limit);
      searched = seen.size();
      auto [ec, n] = co_await stream_.async_read_some(buffer.prepare(kReadChunk), kAwait);
      if (ec) co_return ec;
      buffer.commit(n);
    }
  }

  // Reads one request and answers it; false when the connection must end.
  asio::awaitable<bool> serveOne(beast::flat_buffer& buffer) {
    const auto& opt = ctx_->options;
    const auto started = std::chrono::steady_clock::now();
    watchdog_.SetAt(deadlineFrom(started, opt.readHeaderTimeout, opt.readTimeout));

    HeadParser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.maxHeaderBytes, UINT32_MAX)));
    // Bodies are limited per route below: a proxy streams any size.
    parser.body_limit(boost::none);
    parser.eager(false);
    {
      auto ec = co_await readWholeHead(buffer, opt.maxHeaderBytes);
      if (!ec) {
        // The whole head is at hand: parsed here, not by another read that
        // would find nothing to read and go once around the event loop.
        buffer.consume(parser.put(buffer.data(), ec));
        if (!parser.is_header_done() && (!ec || ec == bhttp::error::need_more))
          std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream_, buffer, parser, kAwait);
      }
      if (ec) {
        if (dropped_) co_return false;
        if (ec == bhttp::error::header_limit) co_await failRequest(431);
        else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
          co_await failRequest(400);
        co_return false;
      }
    }
    auto parsed = makeHead(parser.get(), remote_, remoteIp_, kIsTls<Stream>);
    if (!parsed) {
      co_await failRequest(400);
      co_return false;
    }
    Request head = std::move(*parsed);
    const bool clientKeepAlive = parser.get().keep_alive();

    std::optional<Route> route;
    try {
      route = ctx_->dispatcher(head);
    } catch (const std::exception&) {
      route.reset();
    }
    if (!route) {
      Response failed = TextError(500);
      co_await respond(std::move(failed), head, false);
      co_return false;
    }
    const auto& what = route->target().what;

    if (const auto* up = std::get_if<UpgradeTarget>(&what)) {
      auto checked = CheckUpgrade(head);
      if (auto* refusal = std::get_if<UpgradeRefusal>(&checked)) {
        co_await respond(std::move(refusal->response), head, false);
        co_return false;
      }
      watchdog_.Stop();
      handedOver_ = true;
      std::string switching = SwitchingProtocols(std::get<std::string>(checked), ctx_->options.responseHeaders);
      StartWebSocket<Stream>(ctx_, std::move(stream_), std::move(switching), std::move(head), *up);
      co_return false;
    }

    if (const auto* proxy = std::get_if<std::shared_ptr<const ReverseProxy>>(&what)) {
      // The backend exchange keeps its own time limits; a relayed upgrade may
      // live for hours.
      watchdog_.Clear();
      // A named argument, not a temporary: g++ 12 destroys a temporary in a
      // co_await expression twice, which here released a reference twice.
      std::function<void()> onUpgraded = [self = this->shared_from_this()] {
        self->ctx_->tracker.MarkUpgraded(self->trackId_);
      };
      const auto outcome =
          co_await ServeProxy<Stream>(*ctx_, stream_, buffer, parser, head, **proxy, std::move(onUpgraded));
      co_return outcome == ProxyOutcome::KeepAlive && clientKeepAlive;
    }

    // A handler: read the body first, within the body cap. A declared length
    // over the cap is refused unread; a chunked body is cut where it passes it.
    const auto declared = parser.content_length();
    if (declared && *declared > opt.maxBodyBytes) head.bodyTooLarge = true;
    bhttp::request_parser<bhttp::string_body> bodyParser(std::move(parser));
    bodyParser.body_limit(opt.maxBodyBytes);
    if (opt.readTimeout > Duration::zero()) watchdog_.SetAt(started + opt.readTimeout);
    else watchdog_.Clear();
    if (!bodyParser.is_done() && !head.bodyTooLarge) {
      if (beast::iequals(head.headers.Get("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), kAwait);
        if (ec) co_return false;
      }
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer, bodyParser, kAwait);
      if (ec == bhttp::error::body_limit) head.bodyTooLarge = true;
      else if (ec) co_return false;
    }
    head.body = std::move(bodyParser.get().body());
    const bool keepAlive = clientKeepAlive && !head.bodyTooLarge;

    // The write deadline covers the handler's time and the write, as it runs
    // from the end of the request.
    watchdog_.Set(opt.writeTimeout);
    Response response;
    if (const auto* sync = std::get_if<Handler>(&what)) {
      try {
        response = (*sync)(head);
      } catch (const std::exception&) {
        response = TextError(500);
      }
    } else {
      auto reply = co_await awaitReply(std::get<AsyncHandler>(what), head);
      if (!reply) co_return false;
      response = std::move(*reply);
    }
    const bool ok = co_await respond(std::move(response), head, keepAlive && !stopping() && !closeAfterResponse_);
    if (head.bodyTooLarge && ok) co_await linger();
    co_return ok && keepAlive;
  }

  // Runs an asynchronous handler and waits, on this loop, for its answer.
  asio::awaitable<std::optional<Response>> awaitReply(const AsyncHandler& handler, const Request& head) {
    reply_.reset();
    auto slot = std::make_shared<ReplySlot>();
    slot->deliver = [weak = this->weak_from_this(), me = slot.get()](Response r) {
      auto self = weak.lock();
      if (!self) return;
      // Answered before the handler returned, on this loop: no trip
      // through the loop's queue.
      if (answeringInline == me) {
        self->reply_ = std::move(r);
        return;
      }
      asio::post(self->ex_, [self, r = std::move(r)]() mutable {
        self->reply_ = std::move(r);
        self->wake_.cancel();
      });
    };
    const ReplySlot* outer = std::exchange(answeringInline, slot.get());
    try {
      handler(head, Responder(slot));
    } catch (const std::exception&) {
      slot->Complete(TextError(500));
    }
    answeringInline = outer;
    while (!reply_ && !dropped_) {
      wake_.expires_at(SteadyTime::max());
      co_await wake_.async_wait(kAwait);
    }
    if (dropped_) co_return std::nullopt;
    co_return std::move(reply_);
  }

  asio::awaitable<bool> respond(Response r, const Request& head, bool keepAlive) {
    bhttp::response<bhttp::string_body> out;
    out.version(head.version == 10 ? 10 : 11);
    out.result(static_cast<unsigned>(r.status));
    const auto reason = StatusText(r.status);
    out.reason(reason.empty() ? std::string_view("Unknown") : reason);
    for (const auto& h : ctx_->options.responseHeaders) out.insert(h.name, h.value);
    for (const auto& h : r.headers)
      if (!isFramingHeader(h.name) && !RepeatsServerField(ctx_->options.responseHeaders, h.name, h.value))
        out.insert(h.name, h.value);
    if (!r.headers.Has("Date")) out.set(bhttp::field::date, httpDate());
    if (!isBodiless(r.status)) {
      out.content_length(r.body.size());
      if (head.method != "HEAD") out.body() = std::move(r.body);
    }
    out.keep_alive(keepAlive);
    bhttp::response_serializer<bhttp::string_body> sr(out);
    auto [ec, n] = co_await bhttp::async_write(stream_, sr, kAwait);
    co_return !ec;
  }

  // Answers a request that cannot be handled and ends the connection.
  asio::awaitable<void> failRequest(int status) {
    const std::string text = rawError(status);
    watchdog_.Set(firstNonZero(ctx_->options.writeTimeout, std::chrono::seconds(5)));
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text), kAwait);
    if (!ec) co_await linger();
  }

  // Stops sending and reads what the client still sends, for a short while,
  // so that our last response is not lost to a connection reset.
  asio::awaitable<void> linger() {
    auto& sock = LowestSocket(stream_);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    watchdog_.Set(kLinger);
    char sink[kReadChunk];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), kAwait);
      if (ec) break;
    }
  }

  std::shared_ptr<ServerContext> ctx_;
  Stream stream_;
  asio::any_io_executor ex_;
  Watchdog watchdog_;
  asio::steady_timer wake_;
  std::string remote_;
  std::string remoteIp_;
  std::optional<Response> reply_;
  std::uint64_t trackId_ = 0;
  bool idle_ = true;
  bool dropped_ = false;
  bool closeAfterResponse_ = false;
  bool handedOver_ = false;
};

}  // namespace

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  std::shared_ptr<ServerContext> ctx;
  std::optional<Error> setupError;  // a TLS configuration that failed

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  int loopsRunning = 0;
  bool stopRequested = false;
  bool ended = false;
  std::optional<Error> failure;
  std::vector<std::function<void(Result<void>)>> onEnded;
  std::shared_ptr<asio::steady_timer> graceTimer;

  Result<void> result() const {
    if (failure) return Fail(*failure);
    return {};
  }

  // Called with mu held when a loop ends or a stop is requested; hands the
  // callbacks to run (outside the lock) when serving has now ended.
  std::vector<std::function<void(Result<void>)>> checkEnded() {
    if (ended || loopsRunning > 0 || (!stopRequested && !failure)) return {};
    ended = true;
    cv.notify_all();
    return std::move(onEnded);
  }

  void fire(std::vector<std::function<void(Result<void>)>> fns) {
    if (fns.empty()) return;
    auto r = result();
    for (auto& f : fns) asio::post(ctx->runtime.io, [f = std::move(f), r] { f(r); });
  }

  Result<void> adopt(tcp::acceptor acceptor) {
    auto acc = std::make_shared<tcp::acceptor>(std::move(acceptor));
    {
      std::lock_guard lock(mu);
      if (stopRequested) return Fail("http: server closed");
      acceptors.push_back(acc);
      ++loopsRunning;
    }
    auto self = shared_from_this();
    asio::co_spawn(acc->get_executor(), acceptLoop(self, acc), asio::detached);
    return {};
  }

  asio::awaitable<void> acceptLoop([[maybe_unused]] std::shared_ptr<ServerCore> keep, std::shared_ptr<tcp::acceptor> acc) {
    std::optional<Error> error;
    for (;;) {
      auto [ec, sock] =
          co_await acc->async_accept(asio::any_io_executor(ctx->runtime.loopForConnection().get_executor()), kAwait);
      if (ctx->closing.load() || ctx->shuttingDown.load()) {
        if (!ec) CloseSocket(sock);
        break;
      }
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        if (transientAcceptError(ec)) {
          // Out of descriptors or memory: wait a little for some to free up
          // rather than spin or give up on serving.
          asio::steady_timer pause(acc->get_executor(), std::chrono::milliseconds(10));
          co_await pause.async_wait(kAwait);
          continue;
        }
        error = Error("http: accept: " + ec.message());
        break;
      }
      startConnection(std::move(sock));
    }
    boost::system::error_code ignored;
    acc->close(ignored);
    std::vector<std::function<void(Result<void>)>> fns;
    {
      std::lock_guard lock(mu);
      --loopsRunning;
      if (error && !failure) failure = error;
      fns = checkEnded();
    }
    fire(std::move(fns));
  }

  void startConnection(tcp::socket sock) {
    boost::system::error_code ec;
    const auto remote = sock.remote_endpoint(ec);
    if (ec) return;  // the client already left
    sock.set_option(tcp::no_delay(true), ec);
    if (ctx->tls) {
      auto conn = std::make_shared<HttpConnection<ServerTlsStream>>(ctx, ServerTlsStream(std::move(sock), *ctx->tls), remote);
      conn->Begin();
    } else {
      auto conn = std::make_shared<HttpConnection<PlainStream>>(ctx, std::move(sock), remote);
      conn->Begin();
    }
  }

  // Marks the server stopped and closes the listeners.
  void stopAccepting() {
    std::vector<std::shared_ptr<tcp::acceptor>> accs;
    std::vector<std::function<void(Result<void>)>> fns;
    {
      std::lock_guard lock(mu);
      stopRequested = true;
      accs = acceptors;
      fns = checkEnded();
    }
    for (auto& a : accs)
      asio::post(a->get_executor(), [a] {
        boost::system::error_code ignored;
        a->close(ignored);
      });
    fire(std::move(fns));
  }

  void dropAll() {
    for (auto& c : ctx->tracker.Snapshot()) c->Drop();
  }
};

}  // namespace detail

using detail::asio::ip::tcp;

Server::Server(Runtime& runtime, Dispatcher dispatcher, ServerOptions options)
    : core_(std::make_shared<detail::ServerCore>()) {
  core_->ctx = std::make_shared<detail::ServerContext>(runtime.core(), std::move(options), std::move(dispatcher));
  if (core_->ctx->options.tls) {
    auto tls = detail::MakeServerTlsContext(*core_->ctx->options.tls);
    if (tls) core_->ctx->tls = std::move(*tls);
    else core_->setupError = tls.error();
  }
}

Server::~Server() {
  Close();
  // Handlers may refer to objects that die with the caller; wait (boundedly)
  // until no connection can call them any more. Pointless, and a deadlock,
  // when the runtime is not running or this is one of its threads.
  auto& rt = core_->ctx->runtime;
  bool running;
  {
    std::lock_guard lock(rt.mu);
    running = rt.started && !rt.io.stopped();
  }
  if (!running || detail::currentRuntimeIs(rt)) return;
  std::mutex m;
  std::condition_variable cv;
  bool empty = false;
  core_->ctx->tracker.WhenEmpty([&] {
    std::lock_guard lock(m);
    empty = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return empty; });
}

Result<void> Server::Listen(std::string_view address) {
  if (core_->setupError) return Fail(*core_->setupError);
  auto fail = [&](const std::string& why) { return Fail("listen " + std::string(address) + ": " + why); };
  auto hp = net::SplitHostPort(address);
  if (!hp) return fail(hp.error().text());
  auto port = net::ParsePort(hp->port);
  if (!port) return fail("invalid port");
  auto& io = core_->ctx->runtime.io;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates.emplace_back(detail::asio::ip::address_v6::any(), *port);
    candidates.emplace_back(detail::asio::ip::address_v4::any(), *port);
  } else if (auto ip = detail::asio::ip::make_address(hp->host, ec); !ec) {
    candidates.emplace_back(ip, *port);
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(hp->host, hp->port, ec);
    if (ec) return fail(ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  std::string lastError = "no address";
  for (const auto& ep : candidates) {
    tcp::acceptor acc(detail::asio::make_strand(io));
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastError = ec.message();
      continue;
    }
    if (!net::PrepareListener(static_cast<net::NativeSocket>(acc.native_handle()))) {
      lastError = "cannot set the address reuse of the socket";
      continue;
    }
    // ":port" serves IPv4 too through the IPv6 socket, where the system allows.
    if (ep.address().is_v6() && hp->host.empty()) acc.set_option(detail::asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (!ec) acc.listen(detail::asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastError = ec.message();
      continue;
    }
    return core_->adopt(std::move(acc));
  }
  return fail(lastError);
}

Result<void> Server::ListenOn(net::NativeSocket fd) {
  if (core_->setupError) return Fail(*core_->setupError);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(static_cast<tcp::acceptor::native_handle_type>(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Fail("listen: not a socket");
  const auto protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  tcp::acceptor acc(detail::asio::make_strand(core_->ctx->runtime.io));
  boost::system::error_code ec;
  acc.assign(protocol, static_cast<tcp::acceptor::native_handle_type>(fd), ec);
  if (ec) return Fail("listen: " + ec.message());
  return core_->adopt(std::move(acc));
}

std::string Server::Address() const {
  std::lock_guard lock(core_->mu);
  if (core_->acceptors.empty()) return {};
  boost::system::error_code ec;
  const auto ep = core_->acceptors.front()->local_endpoint(ec);
  return ec ? std::string() : detail::EndpointText(ep);
}

std::uint16_t Server::Port() const {
  std::lock_guard lock(core_->mu);
  if (core_->acceptors.empty()) return 0;
  boost::system::error_code ec;
  const auto ep = core_->acceptors.front()->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Shutdown(Duration grace, std::function<void()> done) {
  auto core = core_;
  auto& ctx = *core->ctx;
  ctx.shuttingDown.store(true);
  core->stopAccepting();
  for (auto& c : ctx.tracker.Snapshot()) c->DropIfIdle();

  auto timer = std::make_shared<detail::asio::steady_timer>(ctx.runtime.io);
  timer->expires_after(grace);
  timer->async_wait([core](boost::system::error_code ec) {
    if (!ec) core->dropAll();
  });
  // Upgraded connections have no request to finish; they go once the
  // requests in progress are answered.
  ctx.tracker.WhenRequestsDone([core] { core->dropAll(); });
  ctx.tracker.WhenEmpty([core, timer, done = std::move(done)] {
    detail::asio::post(core->ctx->runtime.io, [timer, done] {
      timer->cancel();
      if (done) done();
    });
  });
}

void Server::Close() {
  core_->ctx->closing.store(true);
  core_->stopAccepting();
  core_->dropAll();
}

Result<void> Server::Wait() {
  std::unique_lock lock(core_->mu);
  if (core_->loopsRunning == 0 && !core_->stopRequested && !core_->failure)
    return Fail("http: server is not listening");
  core_->cv.wait(lock, [&] { return core_->ended; });
  return core_->result();
}

void Server::OnEnded(std::function<void(Result<void>)> fn) {
  std::vector<std::function<void(Result<void>)>> now;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->ended) {
      core_->onEnded.push_back(std::move(fn));
      return;
    }
    now.push_back(std::move(fn));
  }
  core_->fire(std::move(now));
}

std::size_t Server::OpenConnections() const { return core_->ctx->tracker.Count(); }

}  // namespace vinu::http
