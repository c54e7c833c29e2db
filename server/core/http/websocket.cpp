// Server-side WebSocket connections: one reader coroutine that parses frames
// and feeds the logic's callbacks, one writer coroutine that owns every byte
// going out (queued messages, pings, pongs, close frames), and deadlines kept
// by lazy watchdog timers.
//
// The framing is our own rather than Beast's WebSocket stream: a single
// writer can put every frame waiting in the queue into one gather write, which
// is what lets one sender reach hundreds of thousands of deliveries a second
// on two cores, and no second party ever writes to the socket, so a close or
// pong from the reader can never interleave with a message being written.
#include "core/http/websocket.h"

#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "core/http/internal/asio.h"
#include "core/http/internal/socket_tls_stream.h"
#include "core/http/internal/ws_protocol.h"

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

// A connection's read buffer starts small, because most of thousands of
// attached devices sit idle, and doubles up to the full size while reads keep
// filling it.
constexpr std::size_t kInitialReadBuffer = 2 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// One gather write carries at most this much queued data.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// How long the close frame answering a peer's close (or reporting a protocol
// error) may take before the connection just goes.
constexpr auto kClosingLimit = std::chrono::seconds(1);

// Set by a Send that leaves its queue half full or more, on the thread that
// called it. A reader clears it before handing over a message and looks at it
// afterwards: the message filled some queue (another device's or its own) and
// the writers should run before the next message is handed over.
thread_local bool tQueuePressure = false;

struct OutFrame {
  int opcode;
  std::string payload;
};

// A connection's writer, woken on the connection's own loop.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wakeOnLoop() = 0;
};

// The writers on other loops that one delivered message woke (a frame fanned
// out to a room's devices), woken with one task per loop once the message has
// been handled rather than one per connection as each Send comes: every task
// posted to a sleeping loop costs a system call and a thread woken, and with
// a loop per processor a frame to 64 devices would otherwise pay that up to 64
// times instead of once per loop. Lives on the reader's stack around the
// handing over of one message, as the thread's tDeferredWakes.
class DeferredWakes;
thread_local DeferredWakes* tDeferredWakes = nullptr;

class DeferredWakes {
 public:
  DeferredWakes() : outer_(std::exchange(tDeferredWakes, this)) {}
  ~DeferredWakes() {
    tDeferredWakes = outer_;
    flush();
  }
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;

  void add(const LoopExecutor& loop, std::shared_ptr<WakeTarget> target) {
    wakes_.emplace_back(loop, std::move(target));
  }

 private:
  void flush() {
    while (!wakes_.empty()) {
      const LoopExecutor loop = wakes_.front().first;
      std::vector<std::shared_ptr<WakeTarget>> targets;
      std::erase_if(wakes_, [&](auto& w) {
        if (w.first != loop) return false;
        targets.push_back(std::move(w.second));
        return true;
      });
      asio::post(loop, [targets = std::move(targets)] {
        for (const auto& t : targets) t->wakeOnLoop();
      });
    }
  }

  DeferredWakes* outer_;
  std::vector<std::pair<LoopExecutor, std::shared_ptr<WakeTarget>>> wakes_;
};

template <class Stream>
class WsConn final : public WebSocket,
                     public Tracked,
                     public WakeTarget,
                     public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(std::shared_ptr<ServerContext> ctx, Stream stream, const WebSocketOptions& options, std::string remote)
      : ctx_(std::move(ctx)),
        stream_(std::move(stream)),
        loop_(LoopExecutorOf(LowestSocket(stream_).get_executor())),
        readDog_(loop_),
        writeDog_(loop_),
        wake_(loop_),
        closeTimer_(loop_),
        resume_(loop_),
        options_(options),
        readLimit_(options.readLimit),
        remote_(std::move(remote)) {}

  void Begin(std::string switching, Request head, WebSocketHandler handler) {
    auto self = this->shared_from_this();
    readDog_.Init(self, [this] { fail(EndReason::ReadTimeout); });
    writeDog_.Init(self, [this] { fail(EndReason::WriteFailed); });
    trackId_ = ctx_->tracker.Add(std::weak_ptr<Tracked>(self));
    ctx_->tracker.MarkUpgraded(trackId_);
    // Each coroutine holds its own reference: the object lives until the last
    // of them ends.
    asio::co_spawn(loop_, accept(self, std::move(switching), std::move(head), std::move(handler)), asio::detached);
  }

  // WebSocket

  void Start(Callbacks callbacks) override {
    asio::dispatch(loop_, [self = this->shared_from_this(), cb = std::move(callbacks)]() mutable {
      if (self->readerStarted_) return;
      self->readerStarted_ = true;
      self->callbacks_ = std::move(cb);
      asio::co_spawn(self->loop_, self->reader(self), asio::detached);
    });
  }

  bool Send(std::string_view text) override {
    std::unique_lock lock(queueMu_);
    if (queueClosed_) return false;
    const bool overBudget =
        options_.sendQueueBytes > 0 && !queue_.empty() && queuedBytes_ + text.size() > options_.sendQueueBytes;
    if (queue_.size() >= options_.sendQueueCapacity || overBudget) {
      // Never wait for a slow peer: it loses its connection instead.
      queueClosed_ = true;
      queue_.clear();
      queuedBytes_ = 0;
      lock.unlock();
      asio::dispatch(loop_, [self = this->shared_from_this()] { self->fail(EndReason::QueueFull); });
      return false;
    }
    queue_.emplace_back(text);
    queuedBytes_ += text.size();
    if (pressedLocked()) tQueuePressure = true;
    const bool wake = writerSleeping_ && !wakePosted_;
    if (wake) wakePosted_ = true;
    lock.unlock();
    if (wake) wakeWriter();
    return true;
  }

  void StartPings(Duration interval) override {
    asio::dispatch(loop_, [self = this->shared_from_this(), interval] {
      self->pingEvery_ = interval;
      self->nextPing_ = std::chrono::steady_clock::now() + interval;
      self->wake_.cancel();
    });
  }

  void SetReadLimit(std::size_t bytes) override {
    asio::dispatch(loop_, [self = this->shared_from_this(), bytes] { self->readLimit_ = bytes; });
  }

  void SetReadTimeout(Duration timeout) override {
    if (loop_.running_in_this_thread()) {
      readDog_.Set(timeout);
      return;
    }
    // Measured from the call, not from when the loop gets to it.
    const auto at = timeout > Duration::zero() ? std::chrono::steady_clock::now() + timeout : SteadyTime::max();
    asio::post(loop_, [self = this->shared_from_this(), at] {
      if (at == SteadyTime::max()) self->readDog_.Clear();
      else self->readDog_.SetAt(at);
    });
  }

  void Close(std::uint16_t code, std::string_view reason, Duration writeTimeout) override {
    asio::dispatch(loop_, [self = this->shared_from_this(), code, reason = std::string(reason), writeTimeout] {
      if (self->ending_) return;
      self->endReason_ = EndReason::Closed;
      self->sendClose(ClosePayload(code, reason), writeTimeout, /*thenDrop=*/false);
    });
  }

  void Drop() override {
    asio::dispatch(loop_, [self = this->shared_from_this()] { self->fail(EndReason::Dropped); });
  }

  std::function<void()> HoldReading() override {
    held_ = true;  // on the loop: we are inside onMessage
    return [weak = this->weak_from_this()] {
      if (auto self = weak.lock())
        asio::post(self->loop_, [self] {
          self->held_ = false;
          self->resume_.cancel();
        });
    };
  }

  const std::string& RemoteAddress() const override { return remote_; }

  // Tracked: shutdown treats an upgraded connection as having nothing to finish.
  void DropIfIdle() override { Drop(); }

 private:
  asio::awaitable<void> accept(std::shared_ptr<WsConn> keep, std::string switching, Request head,
                               WebSocketHandler handler) {
    if (ctx_->closing.load()) fail(EndReason::Dropped);
    writeDog_.Set(options_.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(switching), kAwait);
    writeDog_.Clear();
    if (ec || ending_) {
      fail(EndReason::Dropped);
      writerDone_ = true;
      finishIfDone();
      co_return;
    }
    accepted_ = true;
    asio::co_spawn(loop_, writer(keep), asio::detached);
    try {
      handler(head, keep);
    } catch (const std::exception&) {
      fail(EndReason::Dropped);
    }
  }

  // Reads frames until the connection ends. A message that fits the read
  // buffer in one frame is handed over in place; others are assembled.
  asio::awaitable<void> reader([[maybe_unused]] std::shared_ptr<WsConn> keep) {
    std::vector<char> buf(kInitialReadBuffer);
    std::size_t begin = 0, end = 0;
    std::optional<FrameHeader> frame;  // the data frame whose payload is being read
    std::uint64_t frameDone = 0;       // payload bytes of it already taken
    std::string message;
    int messageOpcode = -1;            // -1: no message in progress
    std::optional<EndReason> seen;

    while (!seen) {
      // Take what the buffer holds.
      for (;;) {
        if (!frame) {
          FrameHeader h;
          const auto status = ParseClientHeader(std::string_view(buf.data() + begin, end - begin), h);
          if (status == HeaderStatus::NeedMore) break;
          if (status == HeaderStatus::Bad) {
            seen = protocolError();
            break;
          }
          if (h.opcode >= opcode::kClose) {
            // Control frames are small; wait until one is here whole.
            if (end - begin < h.size + h.length) break;
            char* p = buf.data() + begin + h.size;
            Unmask(p, static_cast<std::size_t>(h.length), h.mask, 0);
            begin += h.size + h.length;
            seen = onControl(h.opcode, std::string_view(p, static_cast<std::size_t>(h.length)));
            if (seen) break;
            continue;
          }
          // Data frames: a continuation needs a message to continue, a new
          // message needs none in progress.
          if ((h.opcode == opcode::kContinuation) != (messageOpcode >= 0)) {
            seen = protocolError();
            break;
          }
          if (readLimit_ > 0 && message.size() + h.length > readLimit_) {
            seen = tooBig();
            break;
          }
          if (h.opcode != opcode::kContinuation) messageOpcode = h.opcode;
          begin += h.size;
          frame = h;
          frameDone = 0;
        }
        const std::size_t avail = end - begin;
        const std::uint64_t left = frame->length - frameDone;
        char* p = buf.data() + begin;
        if (message.empty() && frame->fin && frameDone == 0 && avail >= left) {
          // The whole message is in the buffer: no copy.
          Unmask(p, static_cast<std::size_t>(left), frame->mask, 0);
          begin += left;
          deliver(std::string_view(p, static_cast<std::size_t>(left)), messageOpcode);
          frame.reset();
          messageOpcode = -1;
          co_await afterMessage();
          continue;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, left));
        Unmask(p, take, frame->mask, static_cast<std::size_t>(frameDone));
        message.append(p, take);
        begin += take;
        frameDone += take;
        if (frameDone < frame->length) break;
        const bool fin = frame->fin;
        frame.reset();
        if (fin) {
          deliver(message, messageOpcode);
          message.clear();
          messageOpcode = -1;
          co_await afterMessage();
        }
      }
      if (seen) break;
      // Keep the unread bytes at the front and read more behind them.
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data() + end, buf.size() - end), kAwait);
      if (ec) {
        seen = EndReason::ReadFailed;
        break;
      }
      end += n;
      if (end == buf.size() && buf.size() < kReadBuffer) buf.resize(std::min(buf.size() * 2, kReadBuffer));
    }

    if (!endReason_) endReason_ = *seen;
    if (!closeFrame_) fail(*seen);  // nothing to say to the peer: just go
    readDog_.Stop();
    auto callbacks = std::move(callbacks_);
    callbacks_ = {};  // the logic's callbacks often hold this connection: break the cycle
    if (callbacks.onEnd) callbacks.onEnd(*endReason_, peerCloseCode_);
    readerDone_ = true;
    finishIfDone();
  }

  // Between two messages already read, the reader makes room for what its
  // messages produce. Without it a burst read in one go (a 64 KiB buffer holds
  // hundreds of messages) is handled whole before any writer drains, and
  // devices that read promptly overflow their queues and are dropped as if
  // they had stopped reading.
  //  - Its own queue (answers to this device): while it is half full nothing
  //    more of this device is handled, so a device is paced by its own
  //    reading, as TCP paces it. One that stops reading altogether is dropped
  //    by the write deadline.
  //  - Other devices' queues: when the message left one of them half full,
  //    the reader lets everything else that is due run (their writers among
  //    it) before it goes on; it never waits for them, as a device that
  //    stops reading must not stall the others.
  // Otherwise many messages are handled per turn, so writers batch frames.
  asio::awaitable<void> afterMessage() {
    if (held_) co_await whileHeld();
    while (!ending_ && ownQueuePressed()) {
      drainAwaited_ = true;
      resume_.expires_at(SteadyTime::max());
      co_await resume_.async_wait(kAwait);
    }
    drainAwaited_ = false;
    if (std::exchange(pressed_, false)) co_await asio::post(loop_, kAwait);
  }

  bool ownQueuePressed() {
    std::lock_guard lock(queueMu_);
    return pressedLocked();
  }

  // The queue is half full, in messages or in bytes.
  bool pressedLocked() const {
    return queue_.size() * 2 >= options_.sendQueueCapacity ||
           (options_.sendQueueBytes > 0 && queuedBytes_ * 2 >= options_.sendQueueBytes);
  }

  // Waits while the logic holds reading; a connection that ends meanwhile
  // stops waiting (its next read fails or nothing more is delivered).
  asio::awaitable<void> whileHeld() {
    while (held_ && !ending_) {
      resume_.expires_at(SteadyTime::max());
      co_await resume_.async_wait(kAwait);
    }
  }

  void deliver(std::string_view payload, int op) {
    if (ending_ || !callbacks_.onMessage) return;
    tQueuePressure = false;
    {
      DeferredWakes wakes;
      callbacks_.onMessage(payload, op == opcode::kBinary ? MessageKind::Binary : MessageKind::Text);
    }
    pressed_ = std::exchange(tQueuePressure, false);
  }

  // The writer sleeps until woken on its loop. A Send made while a message of
  // another loop is handed over wakes it when that message is done.
  void wakeWriter() {
    if (tDeferredWakes != nullptr && !loop_.running_in_this_thread())
      return tDeferredWakes->add(loop_, this->shared_from_this());
    asio::post(loop_, [self = this->shared_from_this()] { self->wakeOnLoop(); });
  }

  void wakeOnLoop() override { wake_.cancel(); }

  // Handles a ping, pong or close; gives the reason to stop reading, if any.
  std::optional<EndReason> onControl(int op, std::string_view payload) {
    if (op == opcode::kPing) {
      // Only the latest ping needs its pong.
      pong_ = std::string(payload);
      wake_.cancel();
      return std::nullopt;
    }
    if (op == opcode::kPong) {
      if (!ending_ && callbacks_.onPong) callbacks_.onPong();
      return std::nullopt;
    }
    if (payload.size() == 1) return protocolError();
    if (payload.size() >= 2)
      peerCloseCode_ = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                  static_cast<std::uint8_t>(payload[1]));
    if (closeSent_) {
      dropSocket();  // the answer to our own close: done
    } else if (closeFrame_) {
      dropAfterClose_ = true;  // ours is about to go out; then done
    } else {
      // Answer with the same code, then close the TCP connection ourselves.
      endReason_ = endReason_.value_or(EndReason::PeerClosed);
      sendClose(payload.size() >= 2 ? std::string(payload.substr(0, 2)) : std::string(), kClosingLimit, true);
    }
    return EndReason::PeerClosed;
  }

  EndReason protocolError() {
    endReason_ = endReason_.value_or(EndReason::ReadFailed);
    if (!ending_) sendClose(ClosePayload(closecode::kProtocolError, ""), kClosingLimit, true);
    return EndReason::ReadFailed;
  }

  EndReason tooBig() {
    endReason_ = endReason_.value_or(EndReason::ReadLimit);
    if (!ending_) sendClose(ClosePayload(closecode::kTooBig, ""), kClosingLimit, true);
    return EndReason::ReadLimit;
  }

  // Everything leaving the connection goes through here, one gather write at
  // a time: the pong owed, a close frame, a ping that is due (before data, so
  // that a busy connection still gets the pongs that keep its read deadline
  // moving), then as many queued messages as fit one batch.
  asio::awaitable<void> writer([[maybe_unused]] std::shared_ptr<WsConn> keep) {
    std::vector<OutFrame> frames;
    std::vector<std::array<char, 10>> headers;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      if (closeSent_ || (ending_ && !closeFrame_)) break;
      frames.clear();
      bool closing = false, onlyPing = false;
      if (pong_) {
        frames.push_back({opcode::kPong, std::move(*pong_)});
        pong_.reset();
      }
      if (closeFrame_) {
        frames.push_back({opcode::kClose, *closeFrame_});
        closing = true;
      } else {
        const auto now = std::chrono::steady_clock::now();
        if (pingEvery_ > Duration::zero() && now >= nextPing_) {
          frames.push_back({opcode::kPing, std::string()});
          nextPing_ += pingEvery_;
          if (nextPing_ <= now) nextPing_ = now + pingEvery_;
        }
        std::size_t bytes = 0;
        std::lock_guard lock(queueMu_);
        onlyPing = !frames.empty() && frames.back().opcode == opcode::kPing && queue_.empty();
        while (!queue_.empty() && bytes < kMaxBatchBytes) {
          bytes += queue_.front().size();
          queuedBytes_ -= queue_.front().size();
          frames.push_back({opcode::kText, std::move(queue_.front())});
          queue_.pop_front();
        }
        if (drainAwaited_ && !pressedLocked()) resume_.cancel();  // the reader may go on
        if (frames.empty()) {
          // From here a Send posts one wake-up; a stale one from an earlier
          // sleep only causes a spurious turn of this loop.
          writerSleeping_ = true;
          wakePosted_ = false;
        }
      }
      if (frames.empty()) {
        wake_.expires_at(pingEvery_ > Duration::zero() ? nextPing_ : SteadyTime::max());
        co_await wake_.async_wait(kAwait);
        std::lock_guard lock(queueMu_);
        writerSleeping_ = false;
        continue;
      }

      headers.resize(frames.size());
      buffers.clear();
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto n = EncodeServerHeader(headers[i], frames[i].opcode, frames[i].payload.size());
        buffers.emplace_back(headers[i].data(), n);
        if (!frames[i].payload.empty()) buffers.emplace_back(frames[i].payload.data(), frames[i].payload.size());
      }
      if (!closing) writeDog_.Set(onlyPing ? options_.pingWriteTimeout : options_.writeTimeout);
      auto [ec, n] = co_await asio::async_write(stream_, buffers, kAwait);
      writeDog_.Clear();
      if (ec) {
        fail(EndReason::WriteFailed);
        break;
      }
      if (closing) {
        closeSent_ = true;
        if (dropAfterClose_) dropSocket();
        break;
      }
    }
    writeDog_.Stop();
    writerDone_ = true;
    finishIfDone();
  }

  // Stops taking messages and has the writer send a close frame next; the
  // connection goes when that is written (thenDrop) or when the peer answers,
  // and in any case after `limit`.
  void sendClose(std::string payload, Duration limit, bool thenDrop) {
    stopQueue();
    if (!accepted_) {
      dropSocket();
      return;
    }
    closeFrame_ = std::move(payload);
    dropAfterClose_ = thenDrop;
    closeTimer_.expires_after(limit);
    closeTimer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->dropSocket();
    });
  }

  // Records why the connection ends (the first cause wins) and closes it
  // without a close frame.
  void fail(EndReason reason) {
    if (!endReason_) endReason_ = reason;
    stopQueue();
    dropSocket(/*abort=*/true);
  }

  void stopQueue() {
    ending_ = true;
    {
      std::lock_guard lock(queueMu_);
      queueClosed_ = true;
      queue_.clear();
      queuedBytes_ = 0;
    }
    wake_.cancel();
    resume_.cancel();
  }

  void dropSocket(bool abort = false) {
    if (abort) AbortSocket(LowestSocket(stream_));
    else CloseSocket(LowestSocket(stream_));
    wake_.cancel();
    closeTimer_.cancel();
  }

  void finishIfDone() {
    if (!writerDone_ || (readerStarted_ && !readerDone_) || finished_) return;
    finished_ = true;
    closeTimer_.cancel();
    ctx_->tracker.Remove(trackId_);
  }

  std::shared_ptr<ServerContext> ctx_;
  Stream stream_;
  LoopExecutor loop_;
  Watchdog readDog_;
  Watchdog writeDog_;
  asio::steady_timer wake_;
  asio::steady_timer closeTimer_;
  asio::steady_timer resume_;  // wakes the reader when the logic stops holding it
  bool held_ = false;
  bool pressed_ = false;       // the last message left another send queue half full
  bool drainAwaited_ = false;  // the reader waits for this queue to drain
  WebSocketOptions options_;
  std::size_t readLimit_;
  std::string remote_;
  std::uint64_t trackId_ = 0;
  Callbacks callbacks_;

  // Shared with Send on other threads.
  std::mutex queueMu_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool queueClosed_ = false;
  bool writerSleeping_ = false;
  bool wakePosted_ = false;

  // On the loop only.
  Duration pingEvery_{};
  SteadyTime nextPing_{};
  std::optional<std::string> pong_;
  std::optional<std::string> closeFrame_;
  std::optional<EndReason> endReason_;
  std::uint16_t peerCloseCode_ = 0;
  bool closeSent_ = false;
  bool dropAfterClose_ = false;
  bool ending_ = false;
  bool accepted_ = false;
  bool readerStarted_ = false;
  bool readerDone_ = false;
  bool writerDone_ = false;
  bool finished_ = false;
};

}  // namespace

template <class Stream>
void StartWebSocket(std::shared_ptr<ServerContext> ctx, Stream stream, std::string switching, Request head,
                    const UpgradeTarget& target) {
  std::string remote = head.remoteAddress;
  auto conn = std::make_shared<WsConn<Stream>>(std::move(ctx), std::move(stream), target.options, std::move(remote));
  conn->Begin(std::move(switching), std::move(head), target.handler);
}

template void StartWebSocket<PlainStream>(std::shared_ptr<ServerContext>, PlainStream, std::string, Request,
                                          const UpgradeTarget&);
template void StartWebSocket<ServerTlsStream>(std::shared_ptr<ServerContext>, ServerTlsStream, std::string, Request,
                                        const UpgradeTarget&);

}  // namespace detail
}  // namespace vinu::http
