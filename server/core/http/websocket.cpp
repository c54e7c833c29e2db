// Server-side WebSocket connections on Beast: one reader coroutine feeding the
// logic's callbacks, one writer coroutine draining a bounded queue and sending
// pings, and deadlines kept by lazy watchdog timers.
#include "core/http/websocket.h"

#include <boost/asio/append.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>

#include "core/http/internal/asio.h"

namespace vinu::http {

std::string_view EndReasonText(EndReason reason) {
  switch (reason) {
    case EndReason::PeerClosed: return "closed by peer";
    case EndReason::ReadFailed: return "read failed";
    case EndReason::ReadTimeout: return "read deadline passed";
    case EndReason::ReadLimit: return "message larger than read limit";
    case EndReason::WriteFailed: return "write failed";
    case EndReason::QueueFull: return "send queue full";
    case EndReason::Closed: return "closed";
    case EndReason::Dropped: return "dropped";
  }
  return "unknown";
}

namespace detail {
namespace {

namespace websocket = beast::websocket;

// The transports under a WebSocket. They exist for their teardown: once the
// closing handshake is done (or failed) the server closes the TCP connection
// at once, where Beast's own teardown would wait for the peer to close first
// and, when the closing handshake began inside a read, without any time limit.
struct WsPlain : PlainStream {
  explicit WsPlain(PlainStream&& s) : PlainStream(std::move(s)) {}
};
struct WsTls : TlsStream {
  explicit WsTls(TlsStream&& s) : TlsStream(std::move(s)) {}
};
tcp::socket& LowestSocket(WsPlain& s) { return s; }
tcp::socket& LowestSocket(WsTls& s) { return s.next_layer(); }

template <class Transport, class Handler>
void teardownNow(Transport& t, Handler&& handler) {
  CloseSocket(LowestSocket(t));
  asio::post(LowestSocket(t).get_executor(),
             asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
}
// Found by Beast through argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type, WsPlain& s, Handler&& handler) {
  teardownNow(s, std::forward<Handler>(handler));
}
template <class Handler>
void async_teardown(beast::role_type, WsTls& s, Handler&& handler) {
  teardownNow(s, std::forward<Handler>(handler));
}

template <class Stream>
using TransportOf = std::conditional_t<std::is_same_v<Stream, TlsStream>, WsTls, WsPlain>;

constexpr auto kClosingHandshake = std::chrono::seconds(1);

template <class Stream>
class WsConn final : public WebSocket, public Tracked, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(std::shared_ptr<ServerContext> ctx, Stream stream, const WebSocketOptions& options, std::string remote)
      : ctx_(std::move(ctx)),
        ws_(TransportOf<Stream>(std::move(stream))),
        strand_(StrandOf(LowestSocket(ws_.next_layer()).get_executor())),
        readDog_(strand_),
        writeDog_(strand_),
        wake_(strand_),
        closeTimer_(strand_),
        options_(options),
        remote_(std::move(remote)) {}

  void Begin(bhttp::request<bhttp::empty_body> upgrade, Request head, WebSocketHandler handler) {
    auto self = this->shared_from_this();
    readDog_.Init(self, [this] { fail(EndReason::ReadTimeout); });
    writeDog_.Init(self, [this] { fail(EndReason::WriteFailed); });
    trackId_ = ctx_->tracker.Add(std::weak_ptr<Tracked>(self));
    ctx_->tracker.MarkUpgraded(trackId_);
    // Each coroutine holds its own reference: the object lives until the last
    // of them ends.
    asio::co_spawn(strand_, accept(self, std::move(upgrade), std::move(head), std::move(handler)), asio::detached);
  }

  // WebSocket

  void Start(Callbacks callbacks) override {
    asio::dispatch(strand_, [self = this->shared_from_this(), cb = std::move(callbacks)]() mutable {
      if (self->readerStarted_) return;
      self->readerStarted_ = true;
      self->callbacks_ = std::move(cb);
      asio::co_spawn(self->strand_, self->reader(self), asio::detached);
    });
  }

  bool Send(std::string_view text) override {
    std::unique_lock lock(queueMu_);
    if (queueClosed_) return false;
    if (queue_.size() >= options_.sendQueueCapacity) {
      // Never wait for a slow peer: it loses its connection instead.
      queueClosed_ = true;
      queue_.clear();
      lock.unlock();
      asio::dispatch(strand_, [self = this->shared_from_this()] { self->fail(EndReason::QueueFull); });
      return false;
    }
    queue_.emplace_back(text);
    const bool wake = writerSleeping_ && !wakePosted_;
    if (wake) wakePosted_ = true;
    lock.unlock();
    if (wake) asio::post(strand_, [self = this->shared_from_this()] { self->wake_.cancel(); });
    return true;
  }

  void StartPings(Duration interval) override {
    asio::dispatch(strand_, [self = this->shared_from_this(), interval] {
      self->pingEvery_ = interval;
      self->nextPing_ = std::chrono::steady_clock::now() + interval;
      self->wake_.cancel();
    });
  }

  void SetReadLimit(std::size_t bytes) override {
    asio::dispatch(strand_, [self = this->shared_from_this(), bytes] { self->applyReadLimit(bytes); });
  }

  void SetReadTimeout(Duration timeout) override {
    if (strand_.running_in_this_thread()) {
      readDog_.Set(timeout);
      return;
    }
    // Measured from the call, not from when the strand gets to it.
    const auto at = timeout > Duration::zero() ? std::chrono::steady_clock::now() + timeout : SteadyTime::max();
    asio::post(strand_, [self = this->shared_from_this(), at] {
      if (at == SteadyTime::max()) self->readDog_.Clear();
      else self->readDog_.SetAt(at);
    });
  }

  void Close(std::uint16_t code, std::string_view reason, Duration writeTimeout) override {
    asio::dispatch(strand_, [self = this->shared_from_this(), code, reason = std::string(reason), writeTimeout] {
      self->closeNow(code, reason, writeTimeout);
    });
  }

  void Drop() override {
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->fail(EndReason::Dropped); });
  }

  const std::string& RemoteAddress() const override { return remote_; }

  // Tracked: shutdown treats an upgraded connection as having nothing to finish.
  void DropIfIdle() override { Drop(); }

 private:
  void applyReadLimit(std::size_t bytes) {
    ws_.read_message_max(bytes == 0 ? std::numeric_limits<std::uint64_t>::max() : bytes);
  }

  asio::awaitable<void> accept(std::shared_ptr<WsConn> keep, bhttp::request<bhttp::empty_body> upgrade, Request head,
                               WebSocketHandler handler) {
    // Deadlines are ours (watchdogs); Beast only limits how long a closing
    // handshake the peer started may take before the TCP connection goes.
    ws_.set_option(websocket::stream_base::timeout{kClosingHandshake, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [extra = ctx_->options.responseHeaders](websocket::response_type& res) {
          res.erase(bhttp::field::server);
          for (const auto& h : extra) res.insert(h.name, h.value);
        }));
    applyReadLimit(options_.readLimit);
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && callbacks_.onPong && !ending_) callbacks_.onPong();
    });

    if (ctx_->closing.load()) fail(EndReason::Dropped);
    writeDog_.Set(options_.writeTimeout);
    auto [ec] = co_await ws_.async_accept(upgrade, kAwait);
    writeDog_.Clear();
    if (ec || ending_) {
      fail(EndReason::Dropped);
      writerDone_ = true;
      finishIfDone();
      co_return;
    }
    accepted_ = true;
    asio::co_spawn(strand_, writer(keep), asio::detached);
    try {
      handler(head, keep);
    } catch (const std::exception&) {
      fail(EndReason::Dropped);
    }
  }

  asio::awaitable<void> reader([[maybe_unused]] std::shared_ptr<WsConn> keep) {
    beast::flat_buffer buffer;
    std::optional<EndReason> seen;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, kAwait);
      if (ec) {
        if (ec == websocket::error::closed) seen = EndReason::PeerClosed;
        else if (ec == websocket::error::message_too_big) seen = EndReason::ReadLimit;
        else seen = EndReason::ReadFailed;
        break;
      }
      if (!ending_ && callbacks_.onMessage) {
        const auto data = buffer.cdata();
        callbacks_.onMessage(std::string_view(static_cast<const char*>(data.data()), data.size()),
                             ws_.got_text() ? MessageKind::Text : MessageKind::Binary);
      }
      buffer.consume(buffer.size());
    }
    fail(*seen);
    readDog_.Stop();
    const std::uint16_t peerCode = ws_.reason().code;
    auto callbacks = std::move(callbacks_);
    callbacks_ = {};  // the logic's callbacks often hold this connection: break the cycle
    if (callbacks.onEnd) callbacks.onEnd(*endReason_, peerCode);
    readerDone_ = true;
    finishIfDone();
  }

  asio::awaitable<void> writer([[maybe_unused]] std::shared_ptr<WsConn> keep) {
    for (;;) {
      if (ending_) break;
      // A ping that is due goes before queued frames, so that a busy
      // connection still gets the pongs that keep its read deadline moving.
      const auto now = std::chrono::steady_clock::now();
      if (pingEvery_ > Duration::zero() && now >= nextPing_) {
        writeDog_.Set(options_.pingWriteTimeout);
        auto [ec] = co_await ws_.async_ping({}, kAwait);
        writeDog_.Clear();
        if (ec) {
          fail(EndReason::WriteFailed);
          break;
        }
        nextPing_ += pingEvery_;
        if (nextPing_ <= now) nextPing_ = now + pingEvery_;
        continue;
      }
      std::optional<std::string> frame;
      {
        std::lock_guard lock(queueMu_);
        if (!queue_.empty()) {
          frame = std::move(queue_.front());
          queue_.pop_front();
        } else {
          // From here a Send posts one wake-up; a stale one from an earlier
          // sleep only causes a spurious turn of this loop.
          writerSleeping_ = true;
          wakePosted_ = false;
        }
      }
      if (frame) {
        writeDog_.Set(options_.writeTimeout);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(*frame), kAwait);
        writeDog_.Clear();
        if (ec) {
          fail(EndReason::WriteFailed);
          break;
        }
        continue;
      }
      wake_.expires_at(pingEvery_ > Duration::zero() ? nextPing_ : SteadyTime::max());
      co_await wake_.async_wait(kAwait);
      std::lock_guard lock(queueMu_);
      writerSleeping_ = false;
    }
    writeDog_.Stop();
    writerDone_ = true;
    finishIfDone();
  }

  void closeNow(std::uint16_t code, const std::string& reason, Duration timeout) {
    if (ending_) return;
    endReason_ = EndReason::Closed;
    stopQueue();
    if (!accepted_) {
      dropSocket();
      return;
    }
    closeTimer_.expires_after(timeout);
    closeTimer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->dropSocket();
    });
    websocket::close_reason cr(code);
    // A close frame carries at most 123 bytes of reason.
    const auto cut = std::min(reason.size(), cr.reason.max_size());
    cr.reason.assign(reason.data(), cut);
    asio::co_spawn(strand_, closeHandshake(this->shared_from_this(), cr), asio::detached);
  }

  asio::awaitable<void> closeHandshake([[maybe_unused]] std::shared_ptr<WsConn> keep, websocket::close_reason cr) {
    co_await ws_.async_close(cr, kAwait);
    dropSocket();
  }

  // Records why the connection ends (the first cause wins) and closes it.
  void fail(EndReason reason) {
    if (!endReason_) endReason_ = reason;
    stopQueue();
    dropSocket();
  }

  void stopQueue() {
    ending_ = true;
    {
      std::lock_guard lock(queueMu_);
      queueClosed_ = true;
      queue_.clear();
    }
    wake_.cancel();
  }

  void dropSocket() {
    CloseSocket(LowestSocket(ws_.next_layer()));
    wake_.cancel();
    closeTimer_.cancel();
  }

  void finishIfDone() {
    if (!writerDone_ || (readerStarted_ && !readerDone_) || finished_) return;
    finished_ = true;
    ctx_->tracker.Remove(trackId_);
  }

  std::shared_ptr<ServerContext> ctx_;
  websocket::stream<TransportOf<Stream>, false> ws_;
  Strand strand_;
  Watchdog readDog_;
  Watchdog writeDog_;
  asio::steady_timer wake_;
  asio::steady_timer closeTimer_;
  WebSocketOptions options_;
  std::string remote_;
  std::uint64_t trackId_ = 0;
  Callbacks callbacks_;

  // Shared with Send on other threads.
  std::mutex queueMu_;
  std::deque<std::string> queue_;
  bool queueClosed_ = false;
  bool writerSleeping_ = false;
  bool wakePosted_ = false;

  // Strand only.
  Duration pingEvery_{};
  SteadyTime nextPing_{};
  std::optional<EndReason> endReason_;
  bool ending_ = false;
  bool accepted_ = false;
  bool readerStarted_ = false;
  bool readerDone_ = false;
  bool writerDone_ = false;
  bool finished_ = false;
};

}  // namespace

template <class Stream>
void StartWebSocket(std::shared_ptr<ServerContext> ctx, Stream stream, bhttp::request<bhttp::empty_body> upgrade,
                    Request head, const UpgradeTarget& target) {
  std::string remote = head.remoteAddress;
  auto conn = std::make_shared<WsConn<Stream>>(std::move(ctx), std::move(stream), target.options, std::move(remote));
  conn->Begin(std::move(upgrade), std::move(head), target.handler);
}

template void StartWebSocket<PlainStream>(std::shared_ptr<ServerContext>, PlainStream,
                                          bhttp::request<bhttp::empty_body>, Request, const UpgradeTarget&);
template void StartWebSocket<TlsStream>(std::shared_ptr<ServerContext>, TlsStream, bhttp::request<bhttp::empty_body>,
                                        Request, const UpgradeTarget&);

}  // namespace detail
}  // namespace vinu::http
