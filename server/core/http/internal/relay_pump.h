// One direction of an upgraded connection the proxy relays: what one read
// brings is written out, then the next read starts.
//
// A relay carries many small messages (a room's frames fanned out to its
// devices), so each one's handling cost counts. The write is tried at once,
// without waiting, and only what the peer cannot take yet goes out through
// an asynchronous write; the read's completion is a plain handler rather than
// a coroutine resumption. Together that saves a pass through the loop's queue
// and the coroutine machinery on every relayed piece.
#pragma once

#include <boost/asio/write.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "core/http/internal/asio.h"
#include "core/http/internal/socket_tls_stream.h"

namespace vinu::http::detail {

#if !defined(_WIN32)
// Writes what the stream takes without waiting. ec is would_block once it
// would have to wait, with the bytes written so far returned. The socket must
// be in non-blocking mode.
inline std::size_t WriteNow(tcp::socket& s, asio::const_buffer b, boost::system::error_code& ec) {
  std::size_t done = 0;
  ec = {};
  while (done < b.size() && !ec) done += s.write_some(b + done, ec);
  return done;
}
inline std::size_t WriteNow(SocketTlsStream& s, asio::const_buffer b, boost::system::error_code& ec) {
  return s.writeNow(b, ec);
}
#endif
// Streams that write only asynchronously here: Asio's TLS stream, and every
// stream on Windows, whose completion ports gain nothing from trying first.
template <class Stream>
std::size_t WriteNow(Stream&, asio::const_buffer, boost::system::error_code& ec) {
  ec = asio::error::would_block;
  return 0;
}

template <class From, class To>
class RelayPump {
 public:
  // ended is called once, when a read or a write fails (the other side closed
  // or the connection was shut). The pump must outlive its operations: the
  // relay keeps it until ended has been called.
  RelayPump(From& from, To& to, std::size_t piece, std::function<void()> ended)
      : from_(from), to_(to), size_(piece), piece_(new char[piece]), ended_(std::move(ended)) {}

  void start() { read(); }

 private:
  void read() {
    from_.async_read_some(asio::buffer(piece_.get(), size_),
                          [this](boost::system::error_code ec, std::size_t n) { onRead(ec, n); });
  }

  void onRead(boost::system::error_code ec, std::size_t n) {
    if (ec) return ended_();
    boost::system::error_code wec;
    const std::size_t written = WriteNow(to_, asio::buffer(piece_.get(), n), wec);
    if (written == n) return read();
    if (wec != asio::error::would_block) return ended_();
    asio::async_write(to_, asio::buffer(piece_.get() + written, n - written),
                      [this](boost::system::error_code ec, std::size_t) {
                        if (ec) return ended_();
                        read();
                      });
  }

  From& from_;
  To& to_;
  const std::size_t size_;
  std::unique_ptr<char[]> piece_;
  std::function<void()> ended_;
};

}  // namespace vinu::http::detail
