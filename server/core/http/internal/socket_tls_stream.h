// The server side of a TLS connection, with OpenSSL reading and writing the
// socket itself.
//
// Asio's ssl::stream passes every record through a pair of memory buffers and
// its own composed operations: each connection holds some 50 KiB of buffers
// even while idle, and each record costs a copy and several handler hops.
// Here OpenSSL's I/O goes straight to the socket through a small BIO of ours,
// and Asio only waits for the socket to become readable or writable. Time
// limits and shutdown still work by closing the socket: a pending wait then
// fails, and so does the operation.
//
// One thread at a time may use a stream, as each of the runtime's loops has
// exactly one: OpenSSL's connection object is not for concurrent calls, and
// a read may wait while a write is under way. Readiness that came between
// OpenSSL's EAGAIN and the wait is not lost: Asio re-arms the descriptor when
// a wait is queued, and the kernel then reports what is already there.
//
// POSIX only; on Windows the server keeps Asio's stream (ServerTlsStream).
#pragma once

#if !defined(_WIN32)

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <cstring>

#include "core/http/internal/asio.h"

namespace vinu::http::detail {

class SocketTlsStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  // Takes the connected socket; the handshake is still to be done.
  SocketTlsStream(tcp::socket socket, asio::ssl::context& ctx);
  SocketTlsStream(SocketTlsStream&& other) noexcept;
  SocketTlsStream& operator=(SocketTlsStream&&) = delete;
  ~SocketTlsStream();

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  SSL* native_handle() noexcept { return ssl_; }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    if (type == asio::ssl::stream_base::server) SSL_set_accept_state(ssl_);
    else SSL_set_connect_state(ssl_);
    return asio::async_compose<Token, void(boost::system::error_code)>(
        op<HandshakeAttempt, false>{*this, HandshakeAttempt{}}, token, socket_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        op<ReadAttempt, true>{*this, ReadAttempt{firstNonEmpty(buffers)}}, token, socket_);
  }

  // Writes up to one record. Small buffers of one sequence go out together in
  // that record, as a framed message's head and payload do.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        op<WriteAttempt<ConstBuffers>, true>{*this, WriteAttempt<ConstBuffers>{buffers}}, token, socket_);
  }

  // Writes what the socket takes now, record by record, without waiting.
  // ec is would_block when it would have to wait; the rest must then go out
  // through async_write_some starting at the returned offset, which OpenSSL
  // requires of a record it has begun.
  std::size_t writeNow(asio::const_buffer b, boost::system::error_code& ec);

 private:
  // What one OpenSSL call came to.
  enum class Step { Done, WantRead, WantWrite, Failed };
  struct Outcome {
    Step step = Step::Done;
    std::size_t bytes = 0;
    boost::system::error_code ec;
  };

  Outcome handshakeOnce();
  Outcome readOnce(void* data, std::size_t size);
  Outcome writeOnce(const void* data, std::size_t size);
  // Maps the result of an OpenSSL call; sysError is errno right after it.
  Outcome outcome(int ret, std::size_t bytes, int sysError);
  // The closed socket's descriptor may already serve another connection:
  // OpenSSL must not touch it.
  bool usable() const { return socket_.is_open(); }

  // Joins a sequence's leading buffers into one record's worth when they are
  // small; a large first buffer goes out alone. The bytes stay valid until the
  // thread's next gather, which a retry repeats identically.
  template <class ConstBuffers>
  static asio::const_buffer gather(const ConstBuffers& buffers) {
    constexpr std::size_t kRecord = 16 * 1024;
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    while (it != end && asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    const asio::const_buffer first(*it);
    auto next = it;
    ++next;
    while (next != end && asio::const_buffer(*next).size() == 0) ++next;
    if (first.size() >= kRecord || next == end) return first;
    std::size_t n = 0;
    for (; it != end && n < kRecord; ++it) {
      const asio::const_buffer b(*it);
      const std::size_t take = std::min(b.size(), kRecord - n);
      std::memcpy(gatherSpace() + n, b.data(), take);
      n += take;
    }
    return {gatherSpace(), n};
  }
  static char* gatherSpace();

  template <class MutableBuffers>
  static asio::mutable_buffer firstNonEmpty(const MutableBuffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  struct HandshakeAttempt {
    Outcome operator()(SocketTlsStream& s) const { return s.handshakeOnce(); }
  };
  struct ReadAttempt {
    asio::mutable_buffer into;
    Outcome operator()(SocketTlsStream& s) const {
      return into.size() == 0 ? Outcome{} : s.readOnce(into.data(), into.size());
    }
  };
  template <class ConstBuffers>
  struct WriteAttempt {
    ConstBuffers buffers;
    Outcome operator()(SocketTlsStream& s) const {
      const asio::const_buffer piece = gather(buffers);
      return piece.size() == 0 ? Outcome{} : s.writeOnce(piece.data(), piece.size());
    }
  };

  // Tries the call; waits for the socket while OpenSSL wants it and tries
  // again, until the call is done or fails.
  template <class Attempt, bool Sized>
  struct op {
    SocketTlsStream& s;
    Attempt attempt;
    bool waited = false;
    bool finished = false;
    Outcome result{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (finished) return complete(self, result);
      if (ec) return complete(self, Outcome{Step::Failed, 0, ec});  // the wait failed
      result = s.usable() ? attempt(s) : Outcome{Step::Failed, 0, asio::error::bad_descriptor};
      if (result.step == Step::WantRead || result.step == Step::WantWrite) {
        waited = true;
        s.socket_.async_wait(result.step == Step::WantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                             std::move(self));
        return;
      }
      if (waited) return complete(self, result);
      // Done within the initiating call, where the handler must not run.
      finished = true;
      asio::post(std::move(self));
    }

    template <class Self>
    static void complete(Self& self, const Outcome& o) {
      if constexpr (Sized) self.complete(o.ec, o.bytes);
      else self.complete(o.ec);
    }
  };

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

inline tcp::socket& LowestSocket(SocketTlsStream& s) { return s.next_layer(); }

}  // namespace vinu::http::detail

#endif
