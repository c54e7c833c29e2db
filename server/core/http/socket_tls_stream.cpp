#include "core/http/internal/socket_tls_stream.h"

#if !defined(_WIN32)

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace vinu::http::detail {
namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the
// peer has gone; ours sends with MSG_NOSIGNAL, and reads with recv().
int descriptorOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(descriptorOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(descriptorOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  // OpenSSL tells a peer that closed without close_notify by BIO_eof.
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:  // nothing is buffered here
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vinu socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

// SSL_get_error reads the thread's error queue, so it must hold nothing from
// before the call. Clearing it costs a pass over all its slots; looking first
// costs nothing when it is already empty, as it nearly always is.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
  errno = 0;
}

}  // namespace

SocketTlsStream::SocketTlsStream(tcp::socket socket, asio::ssl::context& ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx.native_handle())) {
  if (ssl_ == nullptr) throw std::bad_alloc();
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // Writes return after each record, as a stream's write_some may; a retry
  // may come from another address holding the same bytes (the gather space
  // of another moment). Idle connections give their record buffers back.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // One recv for a record's header and body, and for records that came together.
  SSL_set_read_ahead(ssl_, 1);
}

SocketTlsStream::SocketTlsStream(SocketTlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

SocketTlsStream::~SocketTlsStream() { SSL_free(ssl_); }

char* SocketTlsStream::gatherSpace() {
  thread_local char space[16 * 1024];
  return space;
}

SocketTlsStream::Outcome SocketTlsStream::handshakeOnce() {
  clearErrors();
  const int ret = SSL_do_handshake(ssl_);
  return outcome(ret, 0, errno);
}

SocketTlsStream::Outcome SocketTlsStream::readOnce(void* data, std::size_t size) {
  clearErrors();
  std::size_t n = 0;
  const int ret = SSL_read_ex(ssl_, data, size, &n);
  return outcome(ret, n, errno);
}

SocketTlsStream::Outcome SocketTlsStream::writeOnce(const void* data, std::size_t size) {
  clearErrors();
  std::size_t n = 0;
  const int ret = SSL_write_ex(ssl_, data, size, &n);
  return outcome(ret, n, errno);
}

std::size_t SocketTlsStream::writeNow(asio::const_buffer b, boost::system::error_code& ec) {
  std::size_t done = 0;
  ec = {};
  while (done < b.size()) {
    if (!usable()) {
      ec = asio::error::bad_descriptor;
      break;
    }
    const Outcome o = writeOnce(static_cast<const char*>(b.data()) + done, b.size() - done);
    if (o.step == Step::Done) {
      done += o.bytes;
      continue;
    }
    ec = o.step == Step::Failed ? o.ec : boost::system::error_code(asio::error::would_block);
    break;
  }
  return done;
}

SocketTlsStream::Outcome SocketTlsStream::outcome(int ret, std::size_t bytes, int sysError) {
  if (ret == 1) return {Step::Done, bytes, {}};
  auto failed = [](boost::system::error_code ec) { return Outcome{Step::Failed, 0, ec}; };
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return {Step::WantRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Step::WantWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      return failed(asio::error::eof);
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return failed(asio::ssl::error::stream_truncated);
      return failed(boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category()));
    }
    case SSL_ERROR_SYSCALL:
      if (const unsigned long e = ERR_get_error(); e != 0)
        return failed(boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category()));
      if (sysError != 0) return failed(boost::system::error_code(sysError, asio::error::get_system_category()));
      return failed(asio::ssl::error::stream_truncated);
    default:
      return failed(asio::ssl::error::unspecified_system_error);
  }
}

}  // namespace vinu::http::detail

#endif
