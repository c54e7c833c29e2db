// The reverse proxy: backend connections kept between plain GET and HEAD
// requests, a connection of its own for anything else, bodies streamed in
// small pieces, upgraded connections relayed byte for byte.
#include "core/http/proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/address.h"
#include "core/http/internal/asio.h"
#include "core/http/internal/socket_tls_stream.h"
#include "core/http/internal/backend_pool.h"
#include "core/http/internal/fixed_headers.h"
#include "core/http/internal/relay_pump.h"
#include "core/http/internal/deadline.h"
#include "core/sockets.h"
#include "core/text.h"

#include <memory>

namespace vinu::http {
namespace detail {

struct ProxyCore {
  ProxyOptions options;
  std::string host;
  std::string port;
  // The key of this backend's kept connections in each loop's pool.
  std::string hostPort;
};

namespace {

constexpr std::size_t kPiece = 16 * 1024;
constexpr std::uint32_t kBackendHeaderLimit = 64 * 1024;

// Connection-level fields that describe one hop, never forwarded.
bool isHopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
    if (beast::iequals(name, h)) return true;
  return false;
}

// Calls `each(name, value)` for every field but the hop-by-hop ones, those
// the Connection header names, and the length (framing is decided afresh for
// each hop).
template <class Fields, class Each>
void forEachEndToEnd(const Fields& fields, Each&& each) {
  std::vector<std::string_view> named;
  for (const auto& f : fields)
    if (beast::iequals(f.name_string(), "Connection"))
      for (auto token : text::Split(f.value(), ',')) named.push_back(text::TrimSpace(token));
  for (const auto& f : fields) {
    const auto name = f.name_string();
    if (isHopByHop(name) || beast::iequals(name, "Content-Length")) continue;
    if (std::ranges::any_of(named, [&](std::string_view n) { return beast::iequals(n, name); })) continue;
    each(name, f.value());
  }
}

template <class Fields>
Headers endToEndHeaders(const Fields& fields) {
  Headers out;
  forEachEndToEnd(fields, [&](std::string_view name, std::string_view value) { out.Add(name, value); });
  return out;
}

// The start line and fields of a head as the serializer would send them.
template <bool isRequest>
std::string headText(const bhttp::header<isRequest, bhttp::fields>& h, std::size_t room = 0) {
  const auto writer = [&] {
    if constexpr (isRequest) return bhttp::fields::writer(h, h.version(), h.method());
    else return bhttp::fields::writer(h, h.version(), h.result_int());
  }();
  const auto buffers = writer.get();
  std::string text;
  text.reserve(beast::buffer_bytes(buffers) + room);
  for (auto b : beast::buffers_range_ref(buffers)) text.append(static_cast<const char*>(b.data()), b.size());
  return text;
}

// Reads an answer's head from the backend. As Beast's read of a head, but the
// bytes at hand are parsed first without a trip around the event loop, and
// each read is a plain one on the socket.
asio::awaitable<boost::system::error_code> readHead(tcp::socket& from, beast::flat_buffer& buffer,
                                                    bhttp::response_parser<bhttp::buffer_body>& parser) {
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (parser.is_header_done()) co_return boost::system::error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    const auto room = beast::read_size(buffer, kBackendHeaderLimit);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [ec, n] = co_await from.async_read_some(buffer.prepare(room), kAwait);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      // Nothing of an answer came: the backend closed the connection.
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      boost::system::error_code eec;
      parser.put_eof(eec);
      co_return eec ? eec : bhttp::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

// A whole message at hand, head and body (or a head that has no body), goes
// out in one write: one record over TLS, and none of the serializer's steps.
template <class Out, bool isRequest>
asio::awaitable<boost::system::error_code> writeWhole(Out& out, const bhttp::header<isRequest, bhttp::fields>& head,
                                                      const char* body, std::size_t size) {
  std::string text = headText(head, size);
  if (size > 0) text.append(body, size);
  auto [ec, n] = co_await asio::async_write(out, asio::buffer(text), kAwait);
  co_return ec;
}

// Copies a body from a parser to a serializer in pieces of up to kPiece bytes,
// as Beast's relay pattern does: read what fits, write it, until both are done.
template <class In, class Out, bool isRequest>
asio::awaitable<boost::system::error_code> relayBody(In& in, beast::flat_buffer& inBuffer,
                                                     bhttp::parser<isRequest, bhttp::buffer_body>& parser, Out& out,
                                                     bhttp::serializer<isRequest, bhttp::buffer_body>& sr,
                                                     bhttp::message<isRequest, bhttp::buffer_body>& msg) {
  // Made only for a body, and not cleared: most proxied requests have none,
  // and clearing 16 KiB twice per request showed in profiles of lookups.
  std::unique_ptr<char[]> piece;
  // A body of a known length under a piece gets a piece of its size: a 16 KiB
  // block per small answer cost the allocator more than the answer did.
  std::size_t pieceSize = kPiece;
  if (auto left = parser.content_length_remaining(); left && *left < kPiece) pieceSize = std::max<std::size_t>(*left, 1);
  // Each put parses as far as the bytes at hand go, across chunks.
  parser.eager(true);
  // The head goes out on its own only while no body byte is at hand (a body
  // still on its way, or a client waiting for "100 Continue" before it sends
  // one). Otherwise it goes with the first piece: a TLS stream then sends one
  // record, so the reader wakes once for a small answer instead of twice.
  if (!parser.is_done() && inBuffer.size() == 0) {
    auto [ec, n] = co_await bhttp::async_write_header(out, sr, kAwait);
    if (ec) co_return ec;
  }
  do {
    if (!parser.is_done()) {
      if (!piece) piece = std::make_unique_for_overwrite<char[]>(pieceSize);
      parser.get().body().data = piece.get();
      parser.get().body().size = pieceSize;
      // What is at hand is parsed first (usually the whole of a small answer,
      // read with its head) without another trip around the event loop. The
      // stream is read only while that gave the piece no byte, and a piece
      // goes out with what one read brought: a body sent slowly is relayed as
      // it comes, not once 16 KiB have gathered.
      while (!parser.is_done() && parser.get().body().size == pieceSize) {
        if (inBuffer.size() > 0) {
          boost::system::error_code ec;
          inBuffer.consume(parser.put(inBuffer.data(), ec));
          if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) co_return ec;
          if (parser.is_done() || parser.get().body().size < pieceSize) break;
        }
        // Beast's own reads would go on until the parser stops asking for
        // more, past bytes of the body already in hand.
        const auto room = beast::read_size(inBuffer, kPiece);
        if (room == 0) co_return bhttp::error::buffer_overflow;
        auto [ec, n] = co_await in.async_read_some(inBuffer.prepare(room), kAwait);
        inBuffer.commit(n);
        if (ec == asio::error::eof) {
          // The end of a body that runs until the connection closes, or a
          // message cut short.
          boost::system::error_code eec;
          parser.put_eof(eec);
          if (eec) co_return eec;
        } else if (ec) {
          co_return ec;
        }
      }
      msg.body().data = piece.get();
      msg.body().size = pieceSize - parser.get().body().size;
      msg.body().more = !parser.is_done();
      if (parser.is_done() && !sr.is_header_done() && !msg.chunked())
        co_return co_await writeWhole(out, msg.base(), piece.get(), msg.body().size);
    } else if (!sr.is_header_done() && !msg.chunked()) {
      co_return co_await writeWhole(out, msg.base(), nullptr, 0);
    } else {
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
    }
    auto [ec, n] = co_await bhttp::async_write(out, sr, kAwait);
    if (ec && ec != bhttp::error::need_buffer) co_return ec;
  } while (!parser.is_done() || !sr.is_done());
  co_return boost::system::error_code{};
}

// Connects to the backend within the proxy's connect time-out; `protocol`
// becomes that of the address it connected to.
asio::awaitable<boost::system::error_code> connectBackend(tcp::socket& backend, const ProxyCore& core,
                                                          tcp& protocol) {
  auto ex = backend.get_executor();
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (auto ip = asio::ip::make_address(core.host, ec); !ec) {
    endpoints.emplace_back(ip, static_cast<std::uint16_t>(std::stoi(core.port)));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(core.host, core.port, kAwait);
    if (rec) co_return rec;
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  Deadline limit(ex, backend, after(core.options.connectTimeout));
  auto [cec, ep] = co_await asio::async_connect(backend, endpoints, kAwait);
  if (limit.Expired()) co_return asio::error::timed_out;
  if (!cec) {
    backend.set_option(tcp::no_delay(true), ec);
    protocol = ep.protocol();
  }
  co_return cec;
}

template <class Stream>
asio::awaitable<void> relayUpgraded(Stream& client, beast::flat_buffer& clientBuffer, tcp::socket& backend,
                                    beast::flat_buffer& backendBuffer) {
  // Bytes that arrived behind the heads belong to the relayed stream.
  if (clientBuffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(backend, clientBuffer.data(), kAwait);
    if (ec) co_return;
    clientBuffer.consume(clientBuffer.size());
  }
  if (backendBuffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(client, backendBuffer.data(), kAwait);
    if (ec) co_return;
    backendBuffer.consume(backendBuffer.size());
  }
  auto& clientSocket = LowestSocket(client);
#if !defined(_WIN32)
  // The pumps try each write at once (WriteNow).
  boost::system::error_code ignored;
  clientSocket.non_blocking(true, ignored);
  backend.non_blocking(true, ignored);
#endif
  // Either direction ending ends both: the other's pending operation then
  // fails on the closed socket.
  asio::steady_timer bothDone(backend.get_executor(), SteadyTime::max());
  int finished = 0;
  auto onEnd = [&] {
    CloseSocket(clientSocket);
    CloseSocket(backend);
    if (++finished == 2) bothDone.cancel();
  };
  RelayPump<Stream, tcp::socket> up(client, backend, kPiece, onEnd);
  RelayPump<tcp::socket, Stream> down(backend, client, kPiece, onEnd);
  up.start();
  down.start();
  while (finished < 2) co_await bothDone.async_wait(kAwait);
}

// "Connection: upgrade" with an "Upgrade" header, whatever the protocol.
bool isUpgradeRequest(const Headers& headers) {
  if (!headers.Has("Upgrade")) return false;
  for (auto value : headers.Values("Connection"))
    for (auto token : text::Split(value, ','))
      if (beast::iequals(text::TrimSpace(token), "upgrade")) return true;
  return false;
}

bool isBodilessStatus(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

template <class Stream>
asio::awaitable<ProxyOutcome> ServeProxy(ServerContext& ctx, Stream& stream, beast::flat_buffer& buffer,
                                         HeadParser& headParser, const Request& head, const ReverseProxy& proxy,
                                         std::function<void()> onUpgraded) {
  const ProxyCore& core = proxy.core();
  const bool upgrade = isUpgradeRequest(head.headers);
  bhttp::request_parser<bhttp::buffer_body> reqParser(std::move(headParser));
  reqParser.body_limit(boost::none);
  const auto& incoming = reqParser.get();

  auto unavailable = [&]() -> asio::awaitable<ProxyOutcome> {
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(bhttp::status::bad_gateway);
    for (const auto& h : ctx.options.responseHeaders) res.insert(h.name, h.value);
    const Response body = TextError(502, core.options.unavailableBody);
    for (const auto& h : body.headers) res.set(h.name, h.value);
    res.body() = body.body;
    res.prepare_payload();
    // The request body may be half read: this connection cannot carry another.
    res.keep_alive(false);
    co_await bhttp::async_write(stream, res, kAwait);
    co_return ProxyOutcome::Close;
  };

  // A GET or HEAD without a body may go over a kept connection: if that one
  // fails before any answer arrives, nothing was consumed from the client and
  // the request goes again over a new connection.
  const bool reusable = !upgrade && (head.method == "GET" || head.method == "HEAD") && reqParser.is_done();
  tcp::socket backend(LowestSocket(stream).get_executor());
  tcp protocol = tcp::v4();
  backendPool& pool = backendPool::Of(backend.get_executor());
  bool kept = reusable && pool.Take(core.hostPort, backend, protocol);
  if (!kept)
    if (auto ec = co_await connectBackend(backend, core, protocol); ec) co_return co_await unavailable();

  // The forwarded request: same method, target and Host, this hop's framing.
  bhttp::request<bhttp::buffer_body> out;
  out.method_string(incoming.method_string());
  out.target(incoming.target());
  out.version(11);
  Headers outHeaders = endToEndHeaders(incoming);
  if (!outHeaders.Has("Host")) outHeaders.Set("Host", core.hostPort);
  if (core.options.rewriteHeaders) core.options.rewriteHeaders(head, outHeaders);
  for (const auto& h : outHeaders) out.insert(h.name, h.value);
  if (upgrade) {
    out.set(bhttp::field::connection, "Upgrade");
    out.set(bhttp::field::upgrade, incoming[bhttp::field::upgrade]);
  } else if (!reusable) {
    out.set(bhttp::field::connection, "close");
  }
  if (incoming.chunked()) out.chunked(true);
  else if (auto len = reqParser.content_length(); len) out.content_length(*len);

  beast::flat_buffer backendBuffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> resParser;
  for (;;) {
    resParser.emplace();
    resParser->header_limit(kBackendHeaderLimit);
    resParser->body_limit(boost::none);
    if (head.method == "HEAD") resParser->skip(true);
    {
      bhttp::request_serializer<bhttp::buffer_body> sr(out);
      auto ec = co_await relayBody(stream, buffer, reqParser, backend, sr, out);
      if (ec && !kept) {
        CloseSocket(backend);
        // A client that failed mid-body gets nothing; a backend that did gets 502.
        if (reqParser.is_done()) co_return co_await unavailable();
        co_return ProxyOutcome::Close;
      }
      if (!ec) {
        ec = co_await readHead(backend, backendBuffer, *resParser);
      }
      if (!ec) break;
    }
    CloseSocket(backend);
    // A kept connection the backend closed just as it was taken: once more
    // over a new one, unless part of an answer came.
    if (!kept || backendBuffer.size() > 0) co_return co_await unavailable();
    kept = false;
    backend = tcp::socket(LowestSocket(stream).get_executor());
    if (auto ec = co_await connectBackend(backend, core, protocol); ec) co_return co_await unavailable();
  }
  const auto& got = resParser->get();
  // Whether the backend connection may carry the next request once this
  // answer has been read to its end with nothing behind it.
  auto release = [&](bool clean) {
    if (clean && reusable && resParser->is_done() && resParser->keep_alive() && backendBuffer.size() == 0)
      pool.Give(core.hostPort, backend, protocol);
    else
      CloseSocket(backend);
  };

  bhttp::response<bhttp::buffer_body> res;
  res.version(head.version == 10 ? 10 : 11);
  res.result(got.result_int());
  res.reason(got.reason());
  for (const auto& h : ctx.options.responseHeaders) res.insert(h.name, h.value);
  forEachEndToEnd(got, [&](std::string_view name, std::string_view value) {
    if (!RepeatsServerField(ctx.options.responseHeaders, name, value)) res.insert(name, value);
  });

  if (upgrade && got.result() == bhttp::status::switching_protocols) {
    res.set(bhttp::field::connection, "Upgrade");
    res.set(bhttp::field::upgrade, got[bhttp::field::upgrade]);
    if (auto ec = co_await writeWhole(stream, res.base(), nullptr, 0); ec) {
      CloseSocket(backend);
      co_return ProxyOutcome::Close;
    }
    if (onUpgraded) onUpgraded();
    co_await relayUpgraded(stream, buffer, backend, backendBuffer);
    co_return ProxyOutcome::Close;
  }

  // Framing towards the client: the backend's length when it gave one,
  // otherwise chunks (HTTP/1.1) or the end of the connection (HTTP/1.0).
  bool keepAlive = true;
  const bool noBody = head.method == "HEAD" || isBodilessStatus(got.result_int());
  if (noBody) {
    if (auto len = resParser->content_length(); len) res.content_length(*len);
  } else if (auto len = resParser->content_length(); len) {
    res.content_length(*len);
  } else if (res.version() == 11) {
    res.chunked(true);
  } else {
    keepAlive = false;
  }
  res.keep_alive(keepAlive && head.version == 11 ? incoming.keep_alive() : false);

  if (noBody) {
    auto ec = co_await writeWhole(stream, res.base(), nullptr, 0);
    release(!ec);
    co_return ec || !res.keep_alive() ? ProxyOutcome::Close : ProxyOutcome::KeepAlive;
  }
  bhttp::response_serializer<bhttp::buffer_body> sr(res);
  auto ec = co_await relayBody(backend, backendBuffer, *resParser, stream, sr, res);
  release(!ec);
  if (ec) co_return ProxyOutcome::Close;
  co_return res.keep_alive() ? ProxyOutcome::KeepAlive : ProxyOutcome::Close;
}

template asio::awaitable<ProxyOutcome> ServeProxy<PlainStream>(ServerContext&, PlainStream&, beast::flat_buffer&,
                                                               HeadParser&, const Request&, const ReverseProxy&,
                                                               std::function<void()>);
template asio::awaitable<ProxyOutcome> ServeProxy<ServerTlsStream>(ServerContext&, ServerTlsStream&, beast::flat_buffer&,
                                                             HeadParser&, const Request&, const ReverseProxy&,
                                                             std::function<void()>);

}  // namespace detail

ReverseProxy::ReverseProxy(std::unique_ptr<detail::ProxyCore> core) : core_(std::move(core)) {}
ReverseProxy::~ReverseProxy() = default;

Result<std::shared_ptr<const ReverseProxy>> ReverseProxy::Make(ProxyOptions options) {
  auto hp = net::SplitHostPort(options.backend);
  if (!hp) return Fail("proxy backend: " + hp.error().text());
  if (hp->host.empty() || !net::ParsePort(hp->port)) return Fail("proxy backend: host and port required");
  auto core = std::make_unique<detail::ProxyCore>();
  core->host = hp->host;
  core->port = hp->port;
  core->hostPort = net::JoinHostPort(core->host, core->port);
  core->options = std::move(options);
  return std::shared_ptr<const ReverseProxy>(new ReverseProxy(std::move(core)));
}

}  // namespace vinu::http
