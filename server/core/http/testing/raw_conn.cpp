#include "core/http/testing/raw_conn.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>

#include "core/text.h"

namespace vinu::http::testing {
namespace {

SSL* asSsl(void* p) { return static_cast<SSL*>(p); }

net::NativeSocket newSocket() {
  if (!net::StartSockets()) return net::kNoSocket;
  return static_cast<net::NativeSocket>(::socket(AF_INET, SOCK_STREAM, 0));
}

}  // namespace

Result<RawConn> RawConn::Connect(std::uint16_t port, std::optional<RawTlsOptions> tls) {
  RawConn c;
  c.fd_ = newSocket();
  if (c.fd_ < 0) return Fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(net::AsSystem(c.fd_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail("connect: " + net::LastSocketErrorText());
  int one = 1;
  ::setsockopt(net::AsSystem(c.fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (!tls) return c;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  c.ctx_ = ctx;
  if (tls->maxVersion != 0) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, tls->maxVersion);
  }
  if (!tls->rootsPem.empty()) {
    BIO* bio = BIO_new_mem_buf(tls->rootsPem.data(), static_cast<int>(tls->rootsPem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert);
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  c.ssl_ = ssl;
  if (!tls->serverName.empty()) {
    SSL_set_tlsext_host_name(ssl, tls->serverName.c_str());
    if (!tls->rootsPem.empty()) SSL_set1_host(ssl, tls->serverName.c_str());
  }
  // OpenSSL takes a Windows SOCKET through the same int parameter.
  SSL_set_fd(ssl, static_cast<int>(c.fd_));
  if (SSL_connect(ssl) != 1) {
    const unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return Fail(std::string("tls handshake: ") + buf);
  }
  return c;
}

Result<RawConn> RawConn::Accept(net::NativeSocket listener) {
  RawConn c;
  c.fd_ = static_cast<net::NativeSocket>(::accept(net::AsSystem(listener), nullptr, nullptr));
  if (c.fd_ < 0) return Fail("accept: " + net::LastSocketErrorText());
  return c;
}

RawConn::RawConn(RawConn&& o) noexcept
    : fd_(std::exchange(o.fd_, net::kNoSocket)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      ctx_(std::exchange(o.ctx_, nullptr)),
      pending_(std::move(o.pending_)) {}

RawConn& RawConn::operator=(RawConn&& o) noexcept {
  if (this != &o) {
    this->~RawConn();
    new (this) RawConn(std::move(o));
  }
  return *this;
}

RawConn::~RawConn() {
  if (ssl_ != nullptr) SSL_free(asSsl(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) net::CloseSocket(fd_);
}

Result<void> RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    long n;
    if (ssl_ != nullptr) n = SSL_write(asSsl(ssl_), bytes.data(), static_cast<int>(bytes.size()));
    else n = net::SendSome(fd_, bytes.data(), bytes.size());
    if (n <= 0) return Fail("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> RawConn::readMore(Millis within) {
  char buf[16384];
  if (ssl_ != nullptr && SSL_pending(asSsl(ssl_)) > 0) {
    const int n = SSL_read(asSsl(ssl_), buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !net::WaitReadable(fd_, left)) return Fail("timeout");
    if (ssl_ != nullptr) {
      const int n = SSL_read(asSsl(ssl_), buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
      const int err = SSL_get_error(asSsl(ssl_), n);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_READ) continue;  // a record without application data
      if (err == SSL_ERROR_ZERO_RETURN) return std::string();
      return std::string();  // a reset or a dirty close ends the stream for the test's purposes
    }
    const long n = ::recv(net::AsSystem(fd_), buf, sizeof buf, 0);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    if (n == 0) return std::string();
    const auto failure = net::LastSocketFailure();
    if (failure == net::SocketFailure::Interrupted) continue;
    if (failure == net::SocketFailure::Reset) return std::string();
    return Fail("recv: " + net::LastSocketErrorText());
  }
}

Result<std::string> RawConn::ReadSome(Millis within) {
  if (!pending_.empty()) return std::exchange(pending_, {});
  return readMore(within);
}

Result<std::string> RawConn::ReadUntil(std::string_view marker, Millis within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (auto at = pending_.find(marker); at != std::string::npos) {
      std::string out = pending_.substr(0, at + marker.size());
      pending_.erase(0, at + marker.size());
      return out;
    }
    auto more = readMore(std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()));
    if (!more) return more;
    if (more->empty()) return Fail("closed before marker");
    pending_ += *more;
  }
}

Result<std::string> RawConn::ReadExactly(std::size_t n, Millis within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (pending_.size() < n) {
    auto more = readMore(std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()));
    if (!more) return more;
    if (more->empty()) return Fail("closed early");
    pending_ += *more;
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

Result<std::string> RawConn::ReadToEnd(Millis within) {
  const auto until = std::chrono::steady_clock::now() + within;
  std::string out = std::exchange(pending_, {});
  for (;;) {
    auto more = readMore(std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()));
    if (!more) return more;
    if (more->empty()) return out;
    out += *more;
  }
}

bool RawConn::WaitClosed(Millis within) {
  pending_.clear();
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto more = readMore(std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()));
    if (!more) return false;
    if (more->empty()) return true;
  }
}

void RawConn::ShrinkReceiveBuffer(int bytes) {
  ::setsockopt(net::AsSystem(fd_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void RawConn::CloseWrite() { net::ShutdownWrite(fd_); }

std::string RawConn::PeerCertificatePem() const {
  if (ssl_ == nullptr) return {};
  X509* cert = SSL_get1_peer_certificate(static_cast<SSL*>(ssl_));
  if (cert == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

std::uint16_t RawConn::LocalPort() const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(net::AsSystem(fd_), reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

LoopbackSocket BindLoopback(bool listen) {
  LoopbackSocket out;
  out.fd = newSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (out.fd < 0 || ::bind(net::AsSystem(out.fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listen && ::listen(net::AsSystem(out.fd), 16) != 0)) {
    if (out.fd >= 0) net::CloseSocket(out.fd);
    return {};
  }
  socklen_t len = sizeof addr;
  ::getsockname(net::AsSystem(out.fd), reinterpret_cast<sockaddr*>(&addr), &len);
  out.port = ntohs(addr.sin_port);
  return out;
}

std::string RawResponse::Header(std::string_view name) const {
  for (auto line : text::Split(head, '\n')) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::EqualFoldAscii(text::TrimSpace(line.substr(0, colon)), name))
      return std::string(text::TrimSpace(line.substr(colon + 1)));
  }
  return {};
}

Result<RawResponse> ReadResponse(RawConn& conn, Millis within, bool headRequest) {
  auto head = conn.ReadUntil("\r\n\r\n", within);
  if (!head) return Fail(head.error());
  RawResponse r;
  r.head = std::move(*head);
  if (r.head.size() < 12 || r.head.compare(0, 5, "HTTP/") != 0) return Fail("not an HTTP response");
  r.status = std::stoi(r.head.substr(9, 3));
  const std::string length = r.Header("Content-Length");
  if (!headRequest && !length.empty()) {
    auto body = conn.ReadExactly(static_cast<std::size_t>(std::stoul(length)), within);
    if (!body) return Fail(body.error());
    r.body = std::move(*body);
  }
  return r;
}

}  // namespace vinu::http::testing
