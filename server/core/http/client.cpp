// The HTTP client: one connection per request, a deadline over the whole
// exchange, TLS verified for the URL's host even when the dialer connects
// elsewhere.
#include "core/http/client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>

#include "core/address.h"
#include "core/http/internal/asio.h"
#include "core/http/internal/deadline.h"
#include "core/url.h"

namespace vinu::http {
namespace detail {

// Built once in Client::Make and then shared as const by the requests, which reuse its TLS
// context. Each running request holds a reference, so it may outlive the Client that started it.
struct ClientCore {
  ClientOptions options;
  std::unique_ptr<asio::ssl::context> tls;
};

namespace {

constexpr std::uint32_t kResponseHeaderLimit = 64 * 1024;

// Keeps what the request says apart from where it connects: a dialer override changes only
// dialHost and dialPort.
struct Target {
  bool https = false;
  std::string host;       // for TLS verification and SNI, without brackets
  std::string hostField;  // the Host header: the URL's host as written
  std::string requestTarget;
  std::string dialHost;
  std::string dialPort;
};

Result<Target> resolveTarget(const ClientOptions& options, const ClientRequest& request) {
  auto url = net::ParseUrl(request.url);
  if (!url) return Fail(url.error());
  Target t;
  if (url->scheme == "https") t.https = true;
  else if (url->scheme != "http") return Fail("unsupported protocol scheme \"" + url->scheme + "\"");
  if (url->host.empty()) return Fail("no host in request URL");
  t.host = url->Hostname();
  t.hostField = url->host;
  std::string port = url->Port();
  if (port.empty()) port = t.https ? "443" : "80";
  t.requestTarget = url->rawPath.empty() ? "/" : url->rawPath;
  // forceQuery keeps a bare "?" when the query is empty, so "/a?" is not sent as "/a".
  if (!url->rawQuery.empty() || url->forceQuery) t.requestTarget += "?" + url->rawQuery;
  t.dialHost = t.host;
  t.dialPort = port;
  // The dialer gets the port with the scheme's default already filled in, and must return host and
  // port as one string.
  if (options.dialAddress) {
    auto hp = net::SplitHostPort(options.dialAddress(t.host, port));
    if (!hp) return Fail("dial address: " + hp.error().text());
    t.dialHost = hp->host;
    t.dialPort = hp->port;
  }
  return t;
}

asio::awaitable<Result<void>> connect(tcp::socket& socket, const Target& t, Duration connectTimeout) {
  auto ex = socket.get_executor();
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  // Parsed before the lookup so that a bad port fails early; the literal-address branch also needs
  // it as a number.
  auto port = net::ParsePort(t.dialPort);
  if (!port) co_return Fail("invalid port \"" + t.dialPort + "\"");
  // An error here only means that the host is a name, not an IP literal, and has to be looked up.
  if (auto ip = asio::ip::make_address(t.dialHost, ec); !ec) {
    endpoints.emplace_back(ip, *port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(t.dialHost, t.dialPort, kAwait);
    if (rec) co_return Fail("lookup " + t.dialHost + ": " + rec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  // Starts after the lookup and covers the attempts on all endpoints together, not each one
  // separately.
  Deadline limit(ex, socket, after(connectTimeout));
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kAwait);
  // Tested before cec, so that an expired limit is reported as a timeout and not as whatever error
  // ended the connect.
  if (limit.Expired()) co_return Fail("dial tcp " + net::JoinHostPort(t.dialHost, t.dialPort) + ": i/o timeout");
  if (cec) co_return Fail("dial tcp " + net::JoinHostPort(t.dialHost, t.dialPort) + ": " + cec.message());
  socket.set_option(tcp::no_delay(true), ec);
  co_return Result<void>{};
}

// Sends one request and reads one response, over a plain socket or a TLS stream alike. It leaves
// the stream open; perform closes it and decides whether the deadline was missed.
template <class Stream>
asio::awaitable<Result<ClientResponse>> exchange(Stream& stream, const ClientCore& core, const ClientRequest& request,
                                                 const Target& t) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(t.requestTarget);
  req.version(11);
  req.set(bhttp::field::host, t.hostField);
  for (const auto& h : request.headers) {
    // These fields describe the connection and the framing, which this function sets itself;
    // copies from the caller could contradict them. Other headers go in with insert, which keeps
    // repeated names, where set would replace them.
    if (beast::iequals(h.name, "Host") || beast::iequals(h.name, "Content-Length") ||
        beast::iequals(h.name, "Connection") || beast::iequals(h.name, "Transfer-Encoding"))
      continue;
    req.insert(h.name, h.value);
  }
  req.set(bhttp::field::connection, "close");
  req.body() = request.body;
  // Gives an empty POST an explicit "Content-Length: 0", while a GET without a body carries no
  // length.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
    req.prepare_payload();
  {
    auto [ec, n] = co_await bhttp::async_write(stream, req, kAwait);
    if (ec) co_return Fail(ec.message());
  }

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(kResponseHeaderLimit);
  // Turns off the parser's built-in limit, so that the size of a kept body is governed by
  // maxBodyBytes in the loop below.
  parser.body_limit(boost::none);
  // A HEAD response may announce a Content-Length but has no body; without this the parser would
  // wait for bytes that never come.
  if (request.method == "HEAD") parser.skip(true);
  {
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
    if (ec) co_return Fail(ec.message());
  }
  ClientResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  out.reason = std::string(parser.get().reason());
  for (const auto& f : parser.get()) out.headers.Add(f.name_string(), f.value());

  // Read the body piece by piece, keeping it or not, within the cap.
  std::vector<char> piece(16 * 1024);
  std::size_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kAwait);
    // need_buffer only says that the piece is full; the next round hands the parser the same
    // memory again.
    if (ec && ec != bhttp::error::need_buffer) co_return Fail(ec.message());
    // The parser lowers size to the room left: with 16384 bytes offered and 6384 left, 10000 have
    // arrived.
    const std::size_t got = piece.size() - parser.get().body().size;
    total += got;
    if (request.readBody) {
      // Checked before appending, so the kept body never grows past the cap; exactly maxBodyBytes
      // is still accepted.
      if (total > core.options.maxBodyBytes) co_return Fail("http: response body too large");
      out.body.append(piece.data(), got);
    }
  }
  co_return out;
}

// Both parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once it suspends. Errors leave with the method and URL in front.
asio::awaitable<Result<ClientResponse>> perform(std::shared_ptr<const ClientCore> core, ClientRequest request) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const Error& e) { return Fail(request.method + " \"" + request.url + "\": " + e.text()); };
  auto target = resolveTarget(core->options, request);
  if (!target) co_return fail(target.error());

  tcp::socket socket(ex);
  Duration limit = core->options.timeout;
  // The shorter limit wins: 30 s for the client and 5 s for the request give 5 s, but a request
  // asking for 60 s stays at 30 s. A client limit of zero gives way to the request's.
  if (request.timeout > Duration::zero() && (limit == Duration::zero() || request.timeout < limit))
    limit = request.timeout;
  // Computed once as a point in time, so the second watcher made for TLS does not start the clock
  // again.
  const SteadyTime deadline = after(limit);
  Deadline whole(ex, socket, deadline);
  auto timedOut = [&]() { return fail(Error("request timed out")); };

  if (auto c = co_await connect(socket, *target, core->options.connectTimeout); !c)
    co_return whole.Expired() ? timedOut() : fail(c.error());

  Result<ClientResponse> result = Fail("no response");
  if (target->https) {
    TlsStream tls(std::move(socket), *core->tls);
    // Must precede the handshake, and takes the URL's host rather than dialHost.
    if (auto p = PrepareClientTls(tls, target->host); !p) co_return fail(p.error());
    // The deadline watches the socket that now lives inside the TLS stream.
    Deadline wholeTls(ex, tls.next_layer(), deadline);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwait);
    if (ec) {
      CloseSocket(tls.next_layer());
      // Both watchers are asked, since they share one deadline and either may be the one that has
      // noted it.
      if (whole.Expired() || wholeTls.Expired()) co_return timedOut();
      // The verifier's own reason ("certificate has expired", "self-signed
      // certificate") tells an operator far more than the handshake's error.
      const long verified = SSL_get_verify_result(tls.native_handle());
      if (verified != X509_V_OK)
        co_return fail(Error(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verified)));
      co_return fail(Error("tls: " + ec.message()));
    }
    result = co_await exchange(tls, *core, request, *target);
    CloseSocket(tls.next_layer());
    // An expired deadline overrides even a response that was read in full.
    if (whole.Expired() || wholeTls.Expired()) co_return timedOut();
  } else {
    result = co_await exchange(socket, *core, request, *target);
    CloseSocket(socket);
    if (whole.Expired()) co_return timedOut();
  }
  if (!result) co_return fail(result.error());
  co_return result;
}

}  // namespace
}  // namespace detail

Result<Client> Client::Make(ClientOptions options) {
  auto core = std::make_shared<detail::ClientCore>();
  // Must come before options is moved into the core below, because it still reads options.roots.
  auto tls = detail::MakeClientTlsContext(options.roots);
  if (!tls) return Fail(tls.error());
  core->tls = std::move(*tls);
  core->options = std::move(options);
  return Client(std::move(core));
}

// Blocks the caller: the request runs on a private io_context in this thread, and run returns once
// no work is left. That is why the completion handler may write to the local out by reference.
Result<ClientResponse> Client::Do(const ClientRequest& request) const {
  detail::asio::io_context io(1);
  Result<ClientResponse> out = Fail("http: request did not complete");
  detail::asio::co_spawn(io, detail::perform(core_, request),
                         [&out](std::exception_ptr e, Result<ClientResponse> r) {
                           // An exception from the coroutine becomes an ordinary error result and
                           // does not reach the caller.
                           out = e ? Fail("http: internal error") : std::move(r);
                         });
  io.run();
  return out;
}

void Client::Send(Runtime& runtime, ClientRequest request, std::function<void(Result<ClientResponse>)> done) const {
  // Each request gets its own strand, so its handlers do not run at the same time as one another
  // even if several threads serve the runtime. The call returns without waiting, and done later
  // runs on that strand, so a slow callback holds up a runtime thread.
  auto strand = detail::asio::make_strand(runtime.core().io);
  detail::asio::co_spawn(strand, detail::perform(core_, std::move(request)),
                         [done = std::move(done)](std::exception_ptr e, Result<ClientResponse> r) {
                           if (done) done(e ? Fail("http: internal error") : std::move(r));
                         });
}

}  // namespace vinu::http
