// The relay's sockets on the event loop. This is the only file of the relay
// that includes Asio (each such file costs a long compile); everything it does
// with a message is decided by TurnServer.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/address.h"
#include "home/relay/relay.h"

namespace vinu::home::relay {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// Relayed media datagrams are far below this; a larger one is cut by the
// system and dropped here. Kept small because every relay port holds one.
constexpr std::size_t kRelayBufferBytes = 8192;
// A UDP length field stops at 65535, so a control datagram is never cut short by this buffer.
constexpr std::size_t kControlBufferBytes = 65536;
// TCP control connections: how many at once, how long one may stay without an
// allocation, and how much may wait to be written before data is dropped.
constexpr std::size_t kMaxTcpConnections = 1024;
// Counted from accept and checked by the one-second sweep, so closing may come up to about a
// second later.
constexpr auto kTcpWithoutAllocation = std::chrono::seconds(30);
// 1 MiB for each connection, counting the message being written as well as those behind it.
constexpr std::size_t kMaxTcpQueuedBytes = 1 << 20;
// Datagrams read in one go after the loop reports a socket readable.
constexpr int kDrainBatch = 64;
// A stream frame is a STUN message or ChannelData: at most 4 + 65535 + 3 bytes.
constexpr std::size_t kMaxStreamFrame = 65536 + 20;

// An IPv6 address becomes 0, keeping the port. The sockets here are opened as v4, so that branch
// is only a fallback.
Endpoint FromAsio(const udp::endpoint& e) {
  return Endpoint{e.address().is_v4() ? e.address().to_v4().to_uint() : 0, e.port()};
}
Endpoint FromAsio(const tcp::endpoint& e) {
  return Endpoint{e.address().is_v4() ? e.address().to_v4().to_uint() : 0, e.port()};
}
udp::endpoint ToAsio(const Endpoint& e) { return udp::endpoint(asio::ip::address_v4(e.ip), e.port); }

class Service;

// One allocation's UDP socket on the loop.
class AsioRelaySocket final : public UdpSocket {
 public:
  // Shared between the AsioRelaySocket and the receive handler waiting on the loop. The handler's
  // reference keeps the buffer and the sender address alive until it has run, even if the
  // allocation is destroyed first.
  struct State {
    explicit State(asio::io_context& io) : socket(io) {}
    udp::socket socket;
    // Filled in by the receive operation, so it has to live as long as the buffer does.
    udp::endpoint from;
    std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[kRelayBufferBytes]};
    std::uint16_t port = 0;
  };
  explicit AsioRelaySocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~AsioRelaySocket() override { (void)Close(); }

  void SendTo(const Endpoint& to, ByteView data) override {
    boost::system::error_code ec;
    // The socket is non-blocking, so a full send buffer comes back as an error at once; ec is
    // dropped on purpose, since media is not resent.
    state_->socket.send_to(asio::buffer(data.data(), data.size()), ToAsio(to), 0, ec);
  }
  Result<void> Close() override {
    // Makes a repeated close succeed, which the destructor relies on after an explicit Close.
    if (!state_->socket.is_open()) return {};
    boost::system::error_code ec;
    state_->socket.close(ec);
    if (ec) return Fail(ec.message());
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

// One TCP control connection. Its shared_ptr is held by connections_ and by the pending read and
// write handlers, so it outlives its removal from the map until those have finished.
struct TcpConnection {
  explicit TcpConnection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  ClientId id;
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  // Received bytes not yet handed over; the first inputUsed of them are valid and the rest is room
  // for the next read.
  Bytes input;
  std::size_t inputUsed = 0;
  // A deque, because appending leaves the front element in place while async_write is still
  // reading from it.
  std::deque<Bytes> output;
  std::size_t outputBytes = 0;
  // True while an async_write is pending. A second one on the same stream could mix its bytes into
  // the first.
  bool writing = false;
  bool closed = false;
};

// Ties the sockets to TurnServer. One thread runs the loop and is the one that touches the sockets
// and connections_ while the relay runs; mu_ is taken around calls into turn_. Open must succeed
// before anything is served, and Close ends the thread before the state is torn down.
class Service final : public RunningRelay {
 public:
  Service(const Config& cfg, std::string secret, const Clock& clock)
      : control_(io_),
        acceptor_(io_),
        sweepTimer_(io_),
        ports_(cfg, [this](std::uint16_t port) { return OpenRelaySocket(port); }),
        turn_(std::move(secret), ports_, clock,
              [this](const ClientId& client, ByteView data) { SendToClient(client, data); }) {}

  ~Service() override { Close(); }

  // Binds UDP and TCP to the same address and port, then starts the loop. On an error no thread
  // has been started, and the destructor's Close copes with that.
  Result<void> Open(const Config& cfg) {
    auto hp = net::SplitHostPort(cfg.Listen);
    auto ip = hp ? net::IpAddress::Parse(hp->host) : std::nullopt;
    auto port = hp ? net::ParsePort(hp->port) : std::nullopt;
    if (!ip || !port) return Fail("invalid TURN listen/public IPv4");
    boost::system::error_code ec;
    host_ = asio::ip::make_address(ip->Is4() ? ip->ToString() : std::string("0.0.0.0"), ec);
    if (ec || !ip->Is4()) return Fail("invalid TURN listen/public IPv4");  // only IPv4 is served

    control_.open(udp::v4(), ec);
    if (!ec) control_.bind(udp::endpoint(host_, *port), ec);
    // The drain loop in ReceiveControl calls receive_from until nothing is left; on a blocking
    // socket that last call would hang the loop with mu_ held.
    if (!ec) control_.non_blocking(true, ec);
    if (ec) return Fail(ec.message());
    acceptor_.open(tcp::v4(), ec);
    // On POSIX systems this lets a restarted relay bind while old connections on the port are
    // still in TIME_WAIT.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(host_, *port), ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // A separate variable, so that closing the UDP socket does not overwrite the error being
      // reported.
      boost::system::error_code ignored;
      control_.close(ignored);
      return Fail(ec.message());
    }
    controlBuffer_.reset(new std::uint8_t[kControlBufferBytes]);
    // The first operations are queued before the thread starts: run() returns as soon as it has no
    // work, and until then no other thread can be using these members.
    ReceiveControl();
    Accept();
    ScheduleSweep();
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  void Close() override {
    std::call_once(closed_, [&] {
      // Posted rather than done here, because the loop's thread may be using these sockets and the
      // map at this moment.
      asio::post(io_, [this] {
        boost::system::error_code ec;
        control_.close(ec);
        acceptor_.close(ec);
        sweepTimer_.cancel();
        for (auto& [id, conn] : connections_) conn->socket.close(ec);
        io_.stop();
      });
      // Not joinable when Open failed; the posted work then never runs and the members'
      // destructors close the sockets. Close must not be called on the loop's own thread, which
      // cannot join itself.
      if (thread_.joinable()) thread_.join();
      // The loop has ended, but Stats may still be called from another thread.
      std::lock_guard lock(mu_);
      turn_.CloseAll();
      connections_.clear();
    });
  }

  RelayStats Stats() override {
    std::lock_guard lock(mu_);
    return turn_.Stats();
  }

 private:
  // The opener given to ports_. RelayPorts::Allocate calls it with its own mutex held, so it must
  // not call back into ports_. An error here means the port is skipped and the next one tried.
  Result<std::unique_ptr<UdpSocket>> OpenRelaySocket(std::uint16_t port) {
    auto state = std::make_shared<AsioRelaySocket::State>(io_);
    boost::system::error_code ec;
    state->socket.open(udp::v4(), ec);
    // No address reuse: a port another program holds must fail to bind.
    if (!ec) state->socket.bind(udp::endpoint(host_, port), ec);
    if (!ec) state->socket.non_blocking(true, ec);
    if (ec) return Fail(ec.message());
    state->port = port;
    // Receiving starts before the allocation gets its socket; from here on the pending handler
    // owns a share of the state.
    ReceiveRelay(state);
    return std::unique_ptr<UdpSocket>(new AsioRelaySocket(std::move(state)));
  }

  void ReceiveRelay(std::shared_ptr<AsioRelaySocket::State> state) {
    // Taken first because state is moved into the handler within the same call, where the order of
    // evaluating the arguments is not fixed.
    auto* s = state.get();
    s->socket.async_receive_from(asio::buffer(s->buffer.get(), kRelayBufferBytes), s->from,
                                 [this, state = std::move(state)](boost::system::error_code ec, std::size_t n) mutable {
                                   // The second test covers a receive that had already completed
                                   // when the socket was closed, and so carries no abort error.
                                   if (ec == asio::error::operation_aborted || !state->socket.is_open()) return;
                                   if (!ec) {
                                     std::lock_guard lock(mu_);
                                     turn_.OnPeerDatagram(state->port, FromAsio(state->from),
                                                          ByteView(state->buffer.get(), n));
                                     // Take what else is waiting without a round
                                     // through the event loop for each datagram.
                                     for (int i = 0; i < kDrainBatch && state->socket.is_open(); ++i) {
                                       // Reuses the buffer and sender address, so the view passed
                                       // to OnPeerDatagram is valid only during that call. With
                                       // the first datagram, one wakeup handles at most 1 + 64 =
                                       // 65 before other sockets get their turn.
                                       n = state->socket.receive_from(
                                           asio::buffer(state->buffer.get(), kRelayBufferBytes), state->from, 0, ec);
                                       // Usually just "would block", meaning the queue is empty.
                                       if (ec) break;
                                       turn_.OnPeerDatagram(state->port, FromAsio(state->from),
                                                            ByteView(state->buffer.get(), n));
                                     }
                                   }
                                   // Other errors do not end the receiving; only a closed socket
                                   // does.
                                   if (state->socket.is_open()) ReceiveRelay(std::move(state));
                                 });
  }

  // One receive is pending at a time, which is why a single buffer and sender address serve every
  // UDP client.
  void ReceiveControl() {
    control_.async_receive_from(asio::buffer(controlBuffer_.get(), kControlBufferBytes), controlFrom_,
                                [this](boost::system::error_code ec, std::size_t n) {
                                  if (ec == asio::error::operation_aborted || !control_.is_open()) return;
                                  if (!ec) {
                                    std::lock_guard lock(mu_);
                                    // UDP clients carry connection number 0 and are told apart by
                                    // address; TCP numbers start at 1.
                                    turn_.OnClientMessage(ClientId{ClientTransport::Udp, FromAsio(controlFrom_), 0},
                                                          ByteView(controlBuffer_.get(), n));
                                    for (int i = 0; i < kDrainBatch; ++i) {
                                      n = control_.receive_from(asio::buffer(controlBuffer_.get(), kControlBufferBytes),
                                                                controlFrom_, 0, ec);
                                      if (ec) break;
                                      turn_.OnClientMessage(
                                          ClientId{ClientTransport::Udp, FromAsio(controlFrom_), 0},
                                          ByteView(controlBuffer_.get(), n));
                                    }
                                  }
                                  // Queued again after an error too, or a single failed receive
                                  // would silence the control port.
                                  ReceiveControl();
                                });
  }

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        boost::system::error_code ignored;
        const auto remote = socket.remote_endpoint(ignored);
        // remote_endpoint fails if the client has already gone. Over the limit, the connection is
        // accepted and closed at once instead of being left waiting in the backlog.
        if (ignored || connections_.size() >= kMaxTcpConnections) {
          socket.close(ignored);
        } else {
          auto conn = std::make_shared<TcpConnection>(io_);
          conn->socket = std::move(socket);
          conn->socket.set_option(tcp::no_delay(true), ignored);
          // The number goes up with each connection, so a late message for a closed one cannot
          // reach a newer one from the same address and port.
          conn->id = ClientId{ClientTransport::Tcp, FromAsio(remote), ++nextConnection_};
          conn->input.resize(4096);
          connections_[conn->id.connection] = conn;
          Read(conn);
        }
      }
      // Goes on after a failed or refused connection as well.
      Accept();
    });
  }

  void Read(std::shared_ptr<TcpConnection> conn) {
    auto* c = conn.get();
    // Doubles the buffer when under 1024 bytes are free, for example 4096 to 8192 once 3073 are
    // used. This happens before the read is queued, since a resize would move memory the read
    // writes into. What Frames leaves behind is less than one frame, so the cap of two frames
    // always leaves room to read.
    if (c->input.size() - c->inputUsed < 1024 && c->input.size() < 2 * kMaxStreamFrame)
      c->input.resize(std::min(c->input.size() * 2, 2 * kMaxStreamFrame));
    c->socket.async_read_some(
        asio::buffer(c->input.data() + c->inputUsed, c->input.size() - c->inputUsed),
        [this, conn = std::move(conn)](boost::system::error_code ec, std::size_t n) mutable {
          // End of stream arrives here as an error as well.
          if (ec) return Drop(*conn);
          conn->inputUsed += n;
          if (!Frames(*conn)) return Drop(*conn);
          Read(std::move(conn));
        });
  }

  // Hands every complete frame to the server; false when the stream is not
  // TURN at all.
  bool Frames(TcpConnection& conn) {
    // Start of the next frame. One read may bring several frames, or only part of one.
    std::size_t at = 0;
    std::lock_guard lock(mu_);
    while (true) {
      const ByteView rest(conn.input.data() + at, conn.inputUsed - at);
      const auto length = StreamFrameLength(rest);
      // Fewer than four bytes, too few to tell the length; they stay for the next read.
      if (!length) break;
      if (*length == 0 || *length > kMaxStreamFrame) return false;
      if (rest.size() < *length) break;
      turn_.OnClientMessage(conn.id, rest.first(*length));
      if (conn.closed) return false;
      at += *length;
    }
    if (at > 0) {
      // Moves the unfinished frame to the front. The ranges may overlap, which a forward copy
      // allows because the destination starts first.
      std::copy(conn.input.begin() + static_cast<std::ptrdiff_t>(at),
                conn.input.begin() + static_cast<std::ptrdiff_t>(conn.inputUsed), conn.input.begin());
      conn.inputUsed -= at;
    }
    return true;
  }

  // Reached from the read, write and sweep paths, so the flag makes a second call harmless. It
  // locks mu_ and must be called without it. Erasing the map entry drops one reference, so the
  // caller has to hold its own for conn to stay valid.
  void Drop(TcpConnection& conn) {
    if (conn.closed) return;
    conn.closed = true;
    boost::system::error_code ignored;
    conn.socket.close(ignored);
    connections_.erase(conn.id.connection);
    std::lock_guard lock(mu_);
    turn_.OnClientGone(conn.id);
  }

  // Called with mu_ held, on the loop's thread.
  void SendToClient(const ClientId& client, ByteView data) {
    if (client.transport == ClientTransport::Udp) {
      boost::system::error_code ec;
      control_.send_to(asio::buffer(data.data(), data.size()), ToAsio(client.remote), 0, ec);
      return;
    }
    auto it = connections_.find(client.connection);
    // The client may have disconnected since the server took note of it.
    if (it == connections_.end()) return;
    auto& conn = it->second;
    // A reader too slow for its own media loses datagrams, as over UDP.
    if (conn->outputBytes + data.size() > kMaxTcpQueuedBytes) return;
    // Copied, because the write finishes after this call has returned and the caller's view may be
    // gone by then.
    conn->output.emplace_back(data.begin(), data.end());
    conn->outputBytes += data.size();
    // If a write is already running, its handler picks this message up.
    if (!conn->writing) Write(conn);
  }

  // Writes the front message and, once it is out, the next one, until the queue is empty. Called
  // with mu_ held and a non-empty queue.
  void Write(std::shared_ptr<TcpConnection> conn) {
    conn->writing = true;
    auto* c = conn.get();
    asio::async_write(c->socket, asio::buffer(c->output.front()),
                      [this, conn = std::move(conn)](boost::system::error_code ec, std::size_t) mutable {
                        // Handled before the lock is taken, since Drop locks the same mutex.
                        if (ec) {
                          conn->writing = false;
                          return Drop(*conn);
                        }
                        std::lock_guard lock(mu_);
                        // The bytes count against the limit until the whole message has been
                        // written.
                        conn->outputBytes -= conn->output.front().size();
                        conn->output.pop_front();
                        conn->writing = false;
                        if (!conn->output.empty() && !conn->closed) Write(std::move(conn));
                      });
  }

  void ScheduleSweep() {
    sweepTimer_.expires_after(std::chrono::seconds(1));
    sweepTimer_.async_wait([this](boost::system::error_code ec) {
      // Cancelled by Close; returning without a new wait ends the cycle.
      if (ec) return;
      {
        // Released at the end of this block, because the loop below locks the same mutex again.
        std::lock_guard lock(mu_);
        turn_.Sweep();
      }
      // Connections that never got an allocation hold nothing worth keeping.
      const auto now = std::chrono::steady_clock::now();
      // Gathered first: Drop erases from connections_, which would invalidate the iterator of the
      // loop over it. The vector also keeps each connection alive through its Drop.
      std::vector<std::shared_ptr<TcpConnection>> idle;
      for (auto& [id, conn] : connections_) {
        std::lock_guard lock(mu_);
        if (now - conn->opened > kTcpWithoutAllocation && !turn_.HasAllocation(conn->id)) idle.push_back(conn);
      }
      for (auto& conn : idle) Drop(*conn);
      ScheduleSweep();
    });
  }

  // Declared first and so destroyed last, after the sockets and the timer that use it. The 1 tells
  // Asio that a single thread runs it.
  asio::io_context io_{1};
  udp::socket control_;
  tcp::acceptor acceptor_;
  asio::steady_timer sweepTimer_;
  // Set by Open, then used for each relay socket, so relay ports bind to the same address as the
  // control port.
  asio::ip::address host_;
  std::unique_ptr<std::uint8_t[]> controlBuffer_;
  udp::endpoint controlFrom_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TcpConnection>> connections_;
  std::uint64_t nextConnection_ = 0;
  // Guards turn_ (and the relay ports through it) against Stats and Close
  // from other threads; the loop itself is a single thread.
  std::mutex mu_;
  // Before turn_, so it is destroyed after it: an open RelayPacket keeps a reference to its
  // RelayPorts and releases its port there.
  RelayPorts ports_;
  TurnServer turn_;
  std::thread thread_;
  std::once_flag closed_;
};

}  // namespace

// Checks the configuration, then the secret, then opens sockets, so a bad configuration is
// reported even when the secret is missing too. On any error the half-built service is destroyed
// before returning.
Result<std::unique_ptr<RunningRelay>> Start(const Config& cfg, std::string_view secret, const Clock& clock) {
  if (auto valid = Validate(cfg); !valid) return Fail(valid.error());
  if (secret.size() < kMinSecretBytes) return Fail("TURN secret is missing");
  try {
    auto service = std::make_unique<Service>(cfg, std::string(secret), clock);
    if (auto opened = service->Open(cfg); !opened) return Fail(opened.error());
    return std::unique_ptr<RunningRelay>(std::move(service));
  } catch (const std::exception& e) {
    // Asio reports resource exhaustion (no descriptors for its reactor) by throwing.
    return Fail(e.what());
  }
}

}  // namespace vinu::home::relay
