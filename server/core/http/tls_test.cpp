// TLS on both sides: fixed certificates, a chooser per handshake whose failure
// fails only that handshake, TLS 1.2 as the floor, and the client's roots,
// host verification and dialer.
#include "core/http/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/http/client.h"
#include "core/http/router.h"
#include "core/http/testing/harness.h"
#include "core/http/testing/test_cert.h"
#include "core/http/testing/ws_client.h"

namespace vinu::http {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Inbox;
using testing::RawConn;
using testing::RawTlsOptions;

struct TlsFixture {
  TlsFixture() : cert(testing::MakeSelfSigned({"vinu.test"}, {"127.0.0.1"})) {}

  Dispatcher routes() {
    Router r;
    r.Handle("GET /", [](const Request& req) { return WithBody(200, "text/plain", req.tls ? "tls" : "plain"); });
    r.Handle("POST /echo", [](const Request& req) { return WithBody(200, "application/octet-stream", req.body); });
    r.Handle("GET /big", [](const Request&) { return WithBody(200, "application/octet-stream", bigBody()); });
    // Sends a large message at once and answers each message with its size:
    // a client that sends a large message first needs both directions at once.
    r.Handle("GET /both-ways", Route::Upgrade({}, [this](const Request&, std::shared_ptr<WebSocket> ws) {
      std::weak_ptr<WebSocket> weak = ws;
      ws->Start({.onMessage = [weak](std::string_view m, MessageKind) {
        if (auto s = weak.lock()) s->Send("got " + std::to_string(m.size()));
      }});
      ws->Send(std::string(kBothWays, 's'));
      live.Push(std::move(ws));
    }));
    r.Handle("GET /ws", Route::Upgrade({}, [this](const Request&, std::shared_ptr<WebSocket> ws) {
      std::weak_ptr<WebSocket> weak = ws;
      ws->Start({.onMessage = [weak](std::string_view m, MessageKind) {
        if (auto s = weak.lock()) s->Send(std::string("echo ") + std::string(m));
      }});
      live.Push(std::move(ws));
    }));
    return *r.Build();
  }

  Server& serveFixed(ServerOptions opt = {}) {
    auto c = TlsCertificate::FromPem(cert.certPem, cert.keyPem);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    opt.tls = TlsServerConfig{.certificate = *c};
    return h.Serve(routes(), opt);
  }

  static const std::string& bigBody() {
    static const std::string body = [] {
      std::string b(16 << 20, '\0');
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
      return b;
    }();
    return body;
  }
  // More than the kernel buffers both ways (4 MiB to send, 6 MiB to receive).
  static constexpr std::size_t kBothWays = 16 << 20;

  Client client(ClientOptions opt = {}) {
    if (!opt.roots) opt.roots = *TlsRoots::FromPem(cert.certPem);
    opt.timeout = 5s;
    auto c = Client::Make(std::move(opt));
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  testing::TestCert cert;
  Inbox<std::shared_ptr<WebSocket>> live;
  Harness h;
};

std::string httpsUrl(const Server& s, std::string_view host = "127.0.0.1", std::string_view path = "/") {
  return "https://" + std::string(host) + ":" + std::to_string(s.Port()) + std::string(path);
}

TEST(Tls, ClientVerifiesRootsAndHostAndMayDialElsewhere) {
  TlsFixture f;
  auto& server = f.serveFixed();
  const auto port = std::to_string(server.Port());
  auto toLoopback = [&](std::string_view, std::string_view) { return "127.0.0.1:" + port; };

  struct Case {
    std::string name;
    std::string url;
    bool givenRoots;
    bool dialer;
    bool ok;
  };
  const Case cases[] = {
      {"ip in certificate", httpsUrl(server), true, false, true},
      {"system roots do not know it", httpsUrl(server), false, false, false},
      {"name in certificate via dialer", httpsUrl(server, "vinu.test"), true, true, true},
      {"name not in certificate via dialer", httpsUrl(server, "other.test"), true, true, false},
      {"plain http to a tls port", "http://127.0.0.1:" + port + "/", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opt;
    opt.roots = c.givenRoots ? *TlsRoots::FromPem(f.cert.certPem) : TlsRoots::System();
    if (c.dialer) opt.dialAddress = toLoopback;
    auto res = f.client(std::move(opt)).Do({.url = c.url});
    ASSERT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().text());
    if (c.ok) {
      EXPECT_EQ(res->body, "tls");
    }
  }
}

TEST(Tls, OlderThanTls12IsRefused) {
  TlsFixture f;
  auto& server = f.serveFixed();
  auto old = RawConn::Connect(server.Port(), RawTlsOptions{.maxVersion = TLS1_1_VERSION});
  EXPECT_FALSE(old);
  auto v12 = RawConn::Connect(server.Port(), RawTlsOptions{.rootsPem = f.cert.certPem,
                                                           .serverName = "vinu.test",
                                                           .maxVersion = TLS1_2_VERSION});
  EXPECT_TRUE(v12) << (v12 ? "" : v12.error().text());
}

TEST(Tls, WebSocketOverTls) {
  TlsFixture f;
  auto& server = f.serveFixed();
  auto ws = testing::WsTestClient::Connect(server.Port(), "/ws",
                                           RawTlsOptions{.rootsPem = f.cert.certPem, .serverName = "vinu.test"});
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE(ws->SendText("over tls"));
  auto reply = ws->ReadMessage(5000ms);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "echo over tls");
  auto live = f.live.Wait();
  ASSERT_TRUE(live);
  (*live)->Close(4001, "unauthorized", 1s);
  auto close = ws->ReadMessage(5000ms);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->CloseCode(), 4001);
}

// Records split over many socket reads and writes, and writes that wait for
// a full socket, arrive whole and in order.
TEST(Tls, LargeBodiesBothWays) {
  TlsFixture f;
  auto& server = f.serveFixed({.maxBodyBytes = 16 << 20});
  std::string sent(8 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  auto client = f.client({.maxBodyBytes = 32 << 20});
  auto echoed = client.Do({.method = "POST", .url = httpsUrl(server, "127.0.0.1", "/echo"), .body = sent});
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_TRUE(echoed->body == sent);
  auto big = client.Do({.url = httpsUrl(server, "127.0.0.1", "/big")});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_TRUE(big->body == TlsFixture::bigBody());
}

// The server reads a connection while a write to it waits for room: a client
// that sends a large message before reading the server's large one gets both
// through instead of a deadlock.
TEST(Tls, WebSocketReadsWhileItsWriteWaits) {
  TlsFixture f;
  auto& server = f.serveFixed();
  auto ws = testing::WsTestClient::Connect(server.Port(), "/both-ways",
                                           RawTlsOptions{.rootsPem = f.cert.certPem, .serverName = "vinu.test"});
  ASSERT_TRUE(ws) << ws.error().text();
  auto live = f.live.Wait();  // released before the fixture's runtime
  ASSERT_TRUE(live);
  ASSERT_TRUE(ws->SendBinary(std::string(TlsFixture::kBothWays, 'c')));
  auto theirs = ws->ReadMessage(10000ms);
  ASSERT_TRUE(theirs) << theirs.error().text();
  EXPECT_EQ(theirs->payload.size(), TlsFixture::kBothWays);
  auto answer = ws->ReadMessage(10000ms);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->payload, "got " + std::to_string(TlsFixture::kBothWays));
}

// A client that goes away in the middle of a large answer (its unread bytes
// make the close a reset) costs the server that connection only: the next
// client is served.
TEST(Tls, ClientGoneMidAnswerLeavesTheServerServing) {
  TlsFixture f;
  auto& server = f.serveFixed();
  for (int i = 0; i < 3; ++i) {
    auto conn = RawConn::Connect(server.Port(), RawTlsOptions{});
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto first = conn->ReadSome(5000ms);
    ASSERT_TRUE(first && !first->empty());
  }
  auto after = f.client().Do({.url = httpsUrl(server)});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "tls");
}

// A chooser that fails refuses that handshake only; the next handshake gets a
// certificate and the server goes on serving.
TEST(Tls, FailingCertificateChooserFailsOnlyThatHandshake) {
  TlsFixture f;
  auto cert = *TlsCertificate::FromPem(f.cert.certPem, f.cert.keyPem);
  std::atomic<int> calls{0};
  Inbox<std::string> names;
  ServerOptions opt;
  opt.tls = TlsServerConfig{.chooseCertificate = [&](std::string_view sni)
                                -> Result<std::shared_ptr<const TlsCertificate>> {
    names.Push(std::string(sni));
    if (calls.fetch_add(1) == 0) return Fail("certificate not loaded yet");
    return cert;
  }};
  auto& server = f.h.Serve(f.routes(), opt);

  auto first = f.client({.dialAddress = [&](auto, auto) { return "127.0.0.1:" + std::to_string(server.Port()); }})
                   .Do({.url = httpsUrl(server, "vinu.test")});
  EXPECT_FALSE(first);
  EXPECT_EQ(names.Wait(), "vinu.test");
  auto second = f.client().Do({.url = httpsUrl(server)});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->body, "tls");
  EXPECT_EQ(names.Wait(), "");  // no SNI for an IP address
  EXPECT_EQ(calls.load(), 2);
}

TEST(Tls, CertificatesAndRootsFromPemAndFiles) {
  const auto a = testing::MakeSelfSigned({"a.test"}, {});
  const auto b = testing::MakeSelfSigned({"b.test"}, {});
  EXPECT_TRUE(TlsCertificate::FromPem(a.certPem + b.certPem, a.keyPem));  // leaf then chain
  struct Case {
    std::string name, chain, key, error;
  };
  const Case cases[] = {
      {"no certificate", "", a.keyPem, "no certificate found"},
      {"garbage", "not pem at all", a.keyPem, "no certificate found"},
      {"mismatched key", a.certPem, b.keyPem, "private key does not match certificate"},
      {"no key", a.certPem, "", "invalid private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TlsCertificate::FromPem(c.chain, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
  }
  EXPECT_EQ(TlsRoots::FromPem("").error().text(), "no certificate found");
  EXPECT_FALSE(TlsRoots::FromPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  EXPECT_TRUE(TlsRoots::FromPem(a.certPem + b.certPem));

  const auto dir = std::filesystem::temp_directory_path() / ("vinu-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << a.certPem;
  std::ofstream(dir / "key.pem") << a.keyPem;
  EXPECT_TRUE(TlsCertificate::FromFiles((dir / "cert.pem").string(), (dir / "key.pem").string()));
  EXPECT_FALSE(TlsCertificate::FromFiles((dir / "missing.pem").string(), (dir / "key.pem").string()));
  std::filesystem::remove_all(dir);

  // A server with a broken TLS setup refuses to listen instead of serving plain.
  Harness h;
  ServerOptions opt;
  opt.tls = TlsServerConfig{};
  Server s(h.runtime, [](const Request&) { return Route::Of([](const Request&) { return Response{}; }); }, opt);
  EXPECT_FALSE(s.Listen("127.0.0.1:0"));
}

}  // namespace
}  // namespace vinu::http
