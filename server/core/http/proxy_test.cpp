// The reverse proxy between real servers: header rewriting, streamed bodies,
// 502 for dead backends, and WebSocket upgrades relayed until one side ends.
#include "core/http/proxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "core/http/client.h"
#include "core/http/router.h"
#include "core/http/testing/harness.h"
#include "core/http/testing/test_cert.h"
#include "core/http/testing/ws_client.h"
#include "core/text.h"

namespace vinu::http {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Inbox;
using testing::RawConn;
using testing::ReadResponse;
using testing::WsTestClient;

// What the backend saw, echoed as "name: value" lines.
Response echoRequest(const Request& req) {
  std::string out = req.method + " " + req.target + "\n";
  for (const auto& h : req.headers) out += h.name + ": " + h.value + "\n";
  out += "body " + std::to_string(req.body.size()) + "\n";
  return WithBody(200, "text/plain", out);
}

// Bytes whose every 4 KiB differ from their neighbours', so that a piece
// relayed twice, lost or out of order shows.
std::string pattern(std::size_t size, char fill) {
  std::string b(size, fill);
  for (std::size_t i = 0; i < size; i += 4096) b[i] = static_cast<char>('a' + (i / 4096) % 26);
  return b;
}

// The gateway's kind of rewrite: the client cannot choose the addresses the
// backend sees.
void rewriteLikeAGateway(const Request& in, Headers& out) {
  out.Remove("Forwarded");
  out.Remove("X-Forwarded-For");
  out.Remove("X-Real-IP");
  out.Set("X-Real-IP", in.remoteIp);
  out.Set("X-Forwarded-Proto", "https");
  out.Set("X-Forwarded-For", in.remoteIp);
}

struct ProxyFixture {
  // More than the kernel buffers of a loopback connection hold either way.
  static constexpr std::size_t kBothWays = 16 << 20;

  // tls: the front serves TLS, as the gateway does.
  explicit ProxyFixture(bool tls = false) {
    Router back;
    back.Handle("GET /api/v1/rooms/lookup", echoRequest);
    back.Handle("POST /api/v1/rooms/register", echoRequest);
    back.Handle("GET /api/v1/rooms/conflict", [](const Request&) {
      Response res = TextError(409, "taken");
      res.headers.Add("Cache-Control", "private");
      return res;
    });
    back.Handle("GET /api/v1/rooms/big", [](const Request&) {
      std::string body(3 << 20, 'p');
      for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
      return WithBody(200, "application/octet-stream", body);
    });
    back.Handle("GET /ws", Route::Upgrade({}, [this](const Request& req, std::shared_ptr<WebSocket> ws) {
      std::weak_ptr<WebSocket> weak = ws;
      backendSawIp.Push(std::string(req.headers.Get("X-Real-IP")));
      ws->Start({.onMessage =
                     [weak](std::string_view m, MessageKind kind) {
                       if (auto s = weak.lock()) s->Send((kind == MessageKind::Binary ? "bin " : "txt ") + std::string(m));
                     },
                 .onEnd = [this](EndReason why, std::uint16_t code) { backendEnded.Push({why, code}); }});
      backendConns.Push(std::move(ws));
    }));
    // Sends a large message at once and answers each message with whether it
    // came as the client's pattern.
    back.Handle("GET /both-ways", Route::Upgrade({}, [this](const Request&, std::shared_ptr<WebSocket> ws) {
      std::weak_ptr<WebSocket> weak = ws;
      ws->Start({.onMessage = [weak](std::string_view m, MessageKind) {
        if (auto s = weak.lock()) s->Send(m == pattern(kBothWays, 'c') ? "intact" : "damaged");
      }});
      ws->Send(pattern(kBothWays, 's'));
      backendConns.Push(std::move(ws));
    }));
    backend = &h.Serve(*back.Build(), {.maxBodyBytes = 8 << 20});

    auto proxy = ReverseProxy::Make({.backend = "127.0.0.1:" + std::to_string(backend->Port()),
                                     .rewriteHeaders = rewriteLikeAGateway,
                                     .unavailableBody = "Backend unavailable"});
    EXPECT_TRUE(proxy);
    deadPort = testing::BindLoopback(/*listen=*/false);
    auto dead = ReverseProxy::Make({.backend = "127.0.0.1:" + std::to_string(deadPort.port),
                                    .unavailableBody = "Backend unavailable"});
    auto toProxy = Route::Proxy(*proxy);
    auto toDead = Route::Proxy(*dead);
    auto join = Route::Of([](const Request&) { return WithBody(200, "text/html; charset=utf-8", "<p>join</p>"); });
    auto notFound = Route::Of([](const Request&) { return NotFound(); });
    ServerOptions opt;
    opt.responseHeaders.Add("Cache-Control", "no-store");
    opt.responseHeaders.Add("X-Content-Type-Options", "nosniff");
    if (tls) {
      auto c = TlsCertificate::FromPem(cert.certPem, cert.keyPem);
      EXPECT_TRUE(c);
      opt.tls = TlsServerConfig{.certificate = *c};
    }
    front = &h.Serve(
        [=](const Request& head) -> Route {
          if (head.path == "/i/") return join;
          if (head.path.starts_with("/api/v1/rooms/") || head.path == "/ws" || head.path == "/both-ways")
            return toProxy;
          if (head.path.starts_with("/dead/")) return toDead;
          return notFound;
        },
        opt);
  }

  ~ProxyFixture() { net::CloseSocket(deadPort.fd); }

  struct Ended {
    EndReason reason;
    std::uint16_t code;
  };
  Inbox<std::string> backendSawIp;
  Inbox<std::shared_ptr<WebSocket>> backendConns;
  Inbox<Ended> backendEnded;
  testing::TestCert cert = testing::MakeSelfSigned({"vinu.test"}, {"127.0.0.1"});
  Harness h;
  Server* backend;
  Server* front;
  testing::LoopbackSocket deadPort;  // bound, never listening: nobody answers there
};

TEST(Proxy, ForwardsWithRewrittenHeadersAndWithoutHopByHopOnes) {
  ProxyFixture f;
  auto conn = RawConn::Connect(f.front->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(
      "GET /api/v1/rooms/lookup?room_hash=ab HTTP/1.1\r\nHost: public.example:8443\r\n"
      "X-Forwarded-For: 6.6.6.6\r\nX-Real-IP: 6.6.6.6\r\nForwarded: for=6.6.6.6\r\n"
      "Connection: keep-alive, X-Secret\r\nX-Secret: s\r\nKeep-Alive: 5\r\nX-Kept: yes\r\n\r\n"));
  auto res = ReadResponse(*conn, 5000ms);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  const std::string& seen = res->body;
  EXPECT_EQ(seen.substr(0, seen.find('\n')), "GET /api/v1/rooms/lookup?room_hash=ab");
  for (std::string_view want : {"Host: public.example:8443", "X-Real-IP: 127.0.0.1", "X-Forwarded-For: 127.0.0.1",
                                "X-Forwarded-Proto: https", "X-Kept: yes"})
    EXPECT_NE(seen.find(want), std::string::npos) << want << "\n" << seen;
  for (std::string_view gone : {"6.6.6.6", "X-Secret", "Keep-Alive", "Forwarded:"})
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << "\n" << seen;
  EXPECT_EQ(res->Header("Cache-Control"), "no-store");
  EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");

  // The same client connection carries a second request.
  ASSERT_TRUE(conn->Send("GET /i/?x HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto join = ReadResponse(*conn, 5000ms);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->body, "<p>join</p>");
}

TEST(Proxy, StreamsBodiesBothWays) {
  ProxyFixture f;
  auto client = *Client::Make({.timeout = 10s});
  const std::string big(2 << 20, 'u');
  auto posted = client.Do({.method = "POST", .url = testing::UrlOf(*f.front, "/api/v1/rooms/register"), .body = big});
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_NE(posted->body.find("body " + std::to_string(big.size())), std::string::npos);

  // A chunked request body is forwarded chunked and arrives whole.
  auto conn = RawConn::Connect(f.front->Port());
  ASSERT_TRUE(conn->Send("POST /api/v1/rooms/register HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto chunked = ReadResponse(*conn, 5000ms);
  ASSERT_TRUE(chunked);
  EXPECT_NE(chunked->body.find("body 11"), std::string::npos) << chunked->body;

  auto large = client.Do({.url = testing::UrlOf(*f.front, "/api/v1/rooms/big")});
  ASSERT_TRUE(large);
  auto direct = client.Do({.url = testing::UrlOf(*f.backend, "/api/v1/rooms/big")});
  ASSERT_TRUE(direct);
  EXPECT_EQ(large->body.size(), 3u << 20);
  EXPECT_TRUE(large->body == direct->body);
}

// The server's own fields come first on every answer; a handler's or a
// backend's field with another value is added, one that repeats a server
// field's value is not sent twice.
TEST(Proxy, ServerFieldsAreNotRepeatedByTheAnswersOwn) {
  ProxyFixture f;
  struct Case {
    std::string target;
    int status;
    std::vector<std::string_view> cacheControl;
  };
  const Case cases[] = {
      {"/api/v1/rooms/conflict", 409, {"no-store", "private"}},  // the backend's TextError
      {"/nowhere", 404, {"no-store"}},                           // the front's NotFound
      {"/dead/x", 502, {"no-store"}},                            // the proxy's own 502
  };
  auto client = *Client::Make({.timeout = 5s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client.Do({.url = testing::UrlOf(*f.front, c.target)});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->headers.Values("X-Content-Type-Options"), std::vector<std::string_view>{"nosniff"});
    EXPECT_EQ(res->headers.Values("Cache-Control"), c.cacheControl);
  }
}

TEST(Proxy, UnreachableOrFailingBackendGives502) {
  ProxyFixture f;
  // A backend that takes the connection and hangs up without answering.
  const auto rudeSocket = testing::BindLoopback();
  ASSERT_GE(rudeSocket.fd, 0);
  const net::NativeSocket lfd = rudeSocket.fd;
  std::thread rude([lfd] {
    auto c = testing::RawConn::Accept(lfd);
    if (c) (void)c->ReadSome(std::chrono::seconds(10));
  });
  auto failing = *ReverseProxy::Make({.backend = "127.0.0.1:" + std::to_string(rudeSocket.port),
                                      .unavailableBody = "Backend unavailable"});
  auto& front = f.h.Serve([failing](const Request&) { return Route::Proxy(failing); });

  auto client = *Client::Make({.timeout = 5s});
  for (const std::string& url : {testing::UrlOf(*f.front, "/dead/x"), testing::UrlOf(front, "/anything")}) {
    SCOPED_TRACE(url);
    auto res = client.Do({.url = url});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(res->body, "Backend unavailable\n");
    EXPECT_EQ(res->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  rude.join();
  net::CloseSocket(lfd);
}

// GET requests share a backend connection while the backend keeps it; one
// the backend closed after an answer is replaced by a new connection without
// the client noticing. A scripted backend counts the connections it accepts.
TEST(Proxy, KeepsBackendConnectionsBetweenGetRequests) {
  struct Case {
    const char* name;
    bool backendClosesAfterFirst;
    int wantAccepted;
  };
  for (const Case c : {Case{"kept", false, 1}, Case{"closed by the backend", true, 2}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto listener = testing::BindLoopback();
    ASSERT_GE(listener.fd, 0);
    int accepted = 0;
    std::vector<std::string> seen;
    std::thread back([&, lfd = listener.fd] {
      auto conn = RawConn::Accept(lfd);
      ++accepted;
      for (int i = 0; i < 3 && conn; ++i) {
        auto req = conn->ReadUntil("\r\n\r\n", 5000ms);
        if (!req) return;
        seen.push_back(*req);
        const std::string body = "answer " + std::to_string(i);
        if (!conn->Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
          return;
        if (i == 0 && c.backendClosesAfterFirst) {
          { RawConn first = std::move(*conn); }  // closed here
          conn = RawConn::Accept(lfd);
          ++accepted;
        }
      }
    });
    auto proxy = *ReverseProxy::Make({.backend = "127.0.0.1:" + std::to_string(listener.port)});
    auto& front = h.Serve([proxy](const Request&) { return Route::Proxy(proxy); });
    auto client = RawConn::Connect(front.Port());
    ASSERT_TRUE(client);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client->Send("GET /api/v1/rooms/lookup?hash=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto res = ReadResponse(*client, 5000ms);
      ASSERT_TRUE(res) << i << ": " << res.error().text();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "answer " + std::to_string(i));
    }
    back.join();
    net::CloseSocket(listener.fd);
    EXPECT_EQ(accepted, c.wantAccepted);
    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(seen[i].find("GET /api/v1/rooms/lookup?hash=" + std::to_string(i) + " HTTP/1.1"), std::string::npos);
      EXPECT_EQ(text::ToLowerAscii(seen[i]).find("connection: close"), std::string::npos) << seen[i];
    }
  }
}

// A body the backend sends slowly reaches the client as it comes: the
// backend sends each chunk only once the client holds the one before, so a
// proxy that waited for more of the body before relaying any would stall.
// The proxy in front of a hand-written backend: `serve` answers the one
// connection it accepts, after that connection's request head has come; the
// client has sent "<method> /a" (GET unless told).
struct RawBackendFixture {
  explicit RawBackendFixture(std::function<void(RawConn&)> serve, ProxyOptions options = {},
                             std::string_view method = "GET") {
    // Joined however the test ends; it gives up after a few seconds alone.
    back = std::jthread([this, serve = std::move(serve)] {
      auto conn = RawConn::Accept(listener.fd);
      if (conn && conn->ReadUntil("\r\n\r\n", 5000ms)) serve(*conn);
    });
    options.backend = "127.0.0.1:" + std::to_string(listener.port);
    auto proxy = *ReverseProxy::Make(std::move(options));
    auto& front = h.Serve([proxy](const Request&) { return Route::Proxy(proxy); });
    auto conn = RawConn::Connect(front.Port());
    EXPECT_TRUE(conn);
    if (conn) client.emplace(std::move(*conn));
    EXPECT_TRUE(client && client->Send(std::string(method) + " /a HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  ~RawBackendFixture() {
    if (back.joinable()) back.join();
    net::CloseSocket(listener.fd);
  }

  Harness h;
  testing::LoopbackSocket listener = testing::BindLoopback();
  std::jthread back;
  std::optional<RawConn> client;
};

TEST(Proxy, RelaysASlowBodyAsItComes) {
  Inbox<int> clientHas;
  RawBackendFixture fx([&](RawConn& conn) {
    if (!conn.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n")) return;
    if (!clientHas.Wait()) return;
    if (!conn.Send("6\r\nsecond\r\n")) return;
    if (!clientHas.Wait()) return;
    (void)conn.Send("4\r\nlast\r\n0\r\n\r\n");
  });
  ASSERT_TRUE(fx.client);
  for (const char* piece : {"first", "second"}) {
    auto got = fx.client->ReadUntil(piece, 5000ms);
    ASSERT_TRUE(got) << "the proxy held back \"" << piece << "\": " << got.error().text();
    clientHas.Push(1);
  }
  auto end = fx.client->ReadUntil("0\r\n\r\n", 5000ms);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_NE(end->find("last"), std::string::npos) << *end;
}

// A backend that closes its connection ends the body there: a body without
// a length is then complete (and reaches an HTTP/1.1 client chunked), one cut
// short of its length ends the client's connection before its end.
TEST(Proxy, BackendClosingEndsTheBody) {
  struct Case {
    const char* name;
    const char* answer;
    bool whole;
  };
  for (const Case c : {Case{"no length", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true},
                       Case{"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nuntil the end", false}}) {
    SCOPED_TRACE(c.name);
    RawBackendFixture fx([&](RawConn& conn) { (void)conn.Send(c.answer); });
    ASSERT_TRUE(fx.client);
    if (c.whole) {
      auto res = fx.client->ReadUntil("\r\n0\r\n\r\n", 5000ms);
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_NE(text::ToLowerAscii(*res).find("transfer-encoding: chunked\r\n"), std::string::npos) << *res;
      EXPECT_NE(res->find("\r\nd\r\nuntil the end\r\n"), std::string::npos) << *res;
    } else {
      auto res = ReadResponse(*fx.client, 5000ms);
      EXPECT_FALSE(res) << "a body short of its length must not look whole";
    }
  }
}

// An answer whose head comes in pieces is relayed whole; a backend that ends
// before its head is complete, or before answering at all, gives 502.
TEST(Proxy, AnswerHeadsInPiecesOrCutShort) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;
    const char* body;
  };
  for (const Case& c : {Case{"head in three pieces", {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\nX-A: b\r", "\n\r\nhello"}, 200, "hello"},
                        Case{"head cut short", {"HTTP/1.1 200 OK\r\nContent-Le"}, 502, "Backend unavailable\n"},
                        Case{"no answer", {}, 502, "Backend unavailable\n"}}) {
    SCOPED_TRACE(c.name);
    RawBackendFixture fx(
        [&](RawConn& conn) {
          for (const auto& piece : c.pieces) {
            if (!conn.Send(piece)) return;
            // Apart, so that the proxy most likely reads each on its own.
            std::this_thread::sleep_for(20ms);
          }
        },
        {.unavailableBody = "Backend unavailable"});
    ASSERT_TRUE(fx.client);
    auto res = ReadResponse(*fx.client, 5000ms);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, c.status) << res->head;
    EXPECT_EQ(res->body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(res->Header("X-A"), "b") << res->head;
    }
  }
}

// Answers that have no body (to HEAD, 204, 304) are relayed as their head
// alone, with the length the backend gave.
TEST(Proxy, AnswersWithoutABody) {
  struct Case {
    const char* name;
    const char* method;
    const char* answer;
    int status;
    const char* length;
  };
  for (const Case& c : {Case{"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\n", 200, "5"},
                        Case{"204", "GET", "HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n", 204, ""},
                        Case{"304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\nX-A: b\r\n\r\n", 304, "7"}}) {
    SCOPED_TRACE(c.name);
    RawBackendFixture fx([&](RawConn& conn) { (void)conn.Send(c.answer); }, {}, c.method);
    ASSERT_TRUE(fx.client);
    auto res = ReadResponse(*fx.client, 5000ms, /*headRequest=*/true);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, c.status) << res->head;
    EXPECT_EQ(res->Header("Content-Length"), c.length) << res->head;
    EXPECT_EQ(res->Header("X-A"), "b") << res->head;
    EXPECT_EQ(res->body, "");
  }
}

// A request with a body never goes over a kept connection: it asks the
// backend to close after answering.
TEST(Proxy, RequestsWithBodiesCloseTheirBackendConnection) {
  ProxyFixture f;
  auto client = *Client::Make({.timeout = 5s});
  auto res = client.Do({.method = "POST", .url = testing::UrlOf(*f.front, "/api/v1/rooms/register"), .body = "{}"});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("Connection: close"), std::string::npos) << res->body;
}

// Upgrades are relayed byte for byte in both directions for as long as both
// sides keep the connection, and the end of either side ends the other.
TEST(Proxy, RelaysWebSocketsUntilEitherSideCloses) {
  ProxyFixture f;
  {  // the backend closes with a code: the client sees that very frame
    auto ws = WsTestClient::Connect(f.front->Port(), "/ws");
    ASSERT_TRUE(ws) << ws.error().text();
    EXPECT_EQ(f.backendSawIp.Wait(), "127.0.0.1");
    ASSERT_TRUE(ws->SendText("one"));
    ASSERT_TRUE(ws->SendBinary(std::string("\x01\x00\x02", 3)));
    EXPECT_EQ(ws->ReadMessage(5000ms)->payload, "txt one");
    EXPECT_EQ(ws->ReadMessage(5000ms)->payload, std::string("bin \x01\x00\x02", 7));
    auto backendConn = f.backendConns.Wait();
    ASSERT_TRUE(backendConn);
    (*backendConn)->Close(4001, "replaced", 1s);
    auto close = ws->ReadMessage(5000ms);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, testing::kClose);
    EXPECT_EQ(close->CloseCode(), 4001);
    EXPECT_EQ(close->CloseReason(), "replaced");
    ASSERT_TRUE(ws->SendClose(4001, ""));
    EXPECT_TRUE(ws->conn().WaitClosed(3000ms));
    EXPECT_EQ(f.backendEnded.Wait()->reason, EndReason::Closed);
  }
  {  // the client closes: the backend reads its close frame
    auto ws = WsTestClient::Connect(f.front->Port(), "/ws");
    ASSERT_TRUE(ws);
    ASSERT_TRUE(f.backendConns.Wait());
    ASSERT_TRUE(ws->SendClose(1000, "done"));
    auto ended = f.backendEnded.Wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, EndReason::PeerClosed);
    EXPECT_EQ(ended->code, 1000);
    EXPECT_TRUE(ws->conn().WaitClosed(3000ms));
  }
  {  // the backend drops: the client's connection ends without a close frame
    auto ws = WsTestClient::Connect(f.front->Port(), "/ws");
    ASSERT_TRUE(ws);
    auto backendConn = f.backendConns.Wait();
    ASSERT_TRUE(ws->SendText("still there?"));
    EXPECT_EQ(ws->ReadMessage(5000ms)->payload, "txt still there?");
    (*backendConn)->Drop();
    auto frame = ws->ReadFrame(5000ms);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text(), "closed");
    EXPECT_EQ(f.backendEnded.Wait()->reason, EndReason::Dropped);
  }
  {  // the client vanishes: the backend's connection ends too
    {
      auto ws = WsTestClient::Connect(f.front->Port(), "/ws");
      ASSERT_TRUE(ws);
      ASSERT_TRUE(f.backendConns.Wait());
    }
    EXPECT_EQ(f.backendEnded.Wait()->reason, EndReason::ReadFailed);
  }
  EXPECT_TRUE(testing::Eventually([&] { return f.front->OpenConnections() == 0; }));
}

// Both directions full at once: the client sends a large message before it
// reads the backend's large one, so the relay's writes must wait for room
// while its reads go on, over plain TCP and over TLS alike.
TEST(Proxy, RelaysLargeMessagesBothWaysAtOnce) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ProxyFixture f(tls);
    std::optional<testing::RawTlsOptions> tlsOptions;
    if (tls) tlsOptions = testing::RawTlsOptions{.rootsPem = f.cert.certPem, .serverName = "vinu.test"};
    auto ws = WsTestClient::Connect(f.front->Port(), "/both-ways", tlsOptions);
    ASSERT_TRUE(ws) << ws.error().text();
    auto live = f.backendConns.Wait();  // released before the fixture's runtime
    ASSERT_TRUE(live);
    ASSERT_TRUE(ws->SendBinary(pattern(ProxyFixture::kBothWays, 'c')));
    auto theirs = ws->ReadMessage(20000ms);
    ASSERT_TRUE(theirs) << theirs.error().text();
    EXPECT_TRUE(theirs->payload == pattern(ProxyFixture::kBothWays, 's'));
    auto answer = ws->ReadMessage(20000ms);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->payload, "intact");
  }
}

TEST(Proxy, ShutdownDropsRelayedUpgrades) {
  ProxyFixture f;
  auto ws = WsTestClient::Connect(f.front->Port(), "/ws");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(f.backendConns.Wait());
  Inbox<int> done;
  f.front->Shutdown(5s, [&] { done.Push(1); });
  EXPECT_TRUE(done.Wait(3000ms));
  EXPECT_EQ(ws->ReadFrame(3000ms).error().text(), "closed");
  EXPECT_EQ(f.backendEnded.Wait()->reason, EndReason::ReadFailed);
}

}  // namespace
}  // namespace vinu::http
