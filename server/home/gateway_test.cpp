// The gateway as the public listener runs it: a TLS server with the
// installation's own certificate in front of two plain-HTTP stand-ins for the
// backends on loopback, reached by clients that verify that certificate.
#include "home/gateway.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/http/client.h"
#include "core/http/server.h"
#include "core/http/testing/harness.h"
#include "core/http/testing/raw_conn.h"
#include "core/http/testing/ws_client.h"
#include "core/test_temp_dir.h"
#include "home/installation_fixture_test_util.h"
#include "home/join.h"
#include "tools/home-init/home_init.h"

namespace vinu::home {
namespace {

using namespace std::chrono_literals;
using http::testing::Harness;
using http::testing::RawConn;
using http::testing::RawTlsOptions;
using http::testing::WsTestClient;

// Joins every value of a header the backend received, so that a forged value
// that survived beside the real one shows.
std::string allValues(const http::Request& req, std::string_view name) {
  std::string out;
  for (auto v : req.headers.Values(name)) out += (out.empty() ? "" : "|") + std::string(v);
  return out;
}

// What a backend stand-in received, one "key=value" line each.
std::string describe(std::string_view backend, const http::Request& req) {
  // field() reads this text back, so each key must start its own line and each line must end with
  // a newline.
  return "backend=" + std::string(backend) + "\nmethod=" + req.method + "\npath=" + req.path +
         "\nquery=" + req.rawQuery + "\nhost=" + allValues(req, "Host") +
         "\nx-forwarded-for=" + allValues(req, "X-Forwarded-For") + "\nx-real-ip=" + allValues(req, "X-Real-IP") +
         "\nx-forwarded-proto=" + allValues(req, "X-Forwarded-Proto") + "\nforwarded=" + allValues(req, "Forwarded") +
         "\n";
}

// A backend on loopback that answers every request with what it received,
// as plain text (TextError also sets "nosniff", as the real backends' errors
// do) with a header of its own; WebSocket upgrades on "/ws" and
// "/api/v1/calls/ws" first say what they received, then echo.
std::unique_ptr<http::Server> echoBackend(Harness& h, std::string name) {
  // The lambdas copy `name` because they run on requests that arrive after echoBackend has
  // returned.
  auto upgrade = http::Route::Upgrade({}, [name](const http::Request& req, std::shared_ptr<http::WebSocket> ws) {
    // The message handler is handed to the socket itself, so a strong pointer in it would make the
    // socket keep itself alive.
    std::weak_ptr<http::WebSocket> weak = ws;
    // Sent before Start, so the description comes ahead of any echo; the WebSocket test reads it
    // as the first message.
    ws->Send(describe(name, req));
    ws->Start({.onMessage =
                   [weak](std::string_view m, http::MessageKind) {
                     if (auto s = weak.lock()) s->Send("echo " + std::string(m));
                   },
               .onPong = {},
               .onEnd = {}});
  });
  auto s = std::make_unique<http::Server>(
      h.runtime,
      [name, upgrade](const http::Request& head) {
        // The Upgrade header alone decides here and the path is not looked at. Which paths arrive
        // at all is up to the gateway in front.
        if (head.headers.Has("Upgrade")) return upgrade;
        return http::Route::Of([name](const http::Request& req) {
          http::Response res = http::TextError(200, describe(name, req));
          res.headers.Set("X-Backend", name);
          // A second value for a field the gateway sets too, so a test can see whether both
          // survive the proxy.
          res.headers.Add("Cache-Control", "private");
          return res;
        });
      },
      http::ServerOptions{});
  // Port 0 lets the system choose a free port; callers learn it from Address().
  auto listening = s->Listen("127.0.0.1:0");
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
  // the server.
  EXPECT_TRUE(listening) << (listening ? "" : listening.error().text());
  return s;
}

// One value of the backend's "key=value" description.
std::string field(std::string_view body, std::string_view key) {
  // The newline before the key ties the match to the start of a line: asked for "path", the line
  // "query=path=x" does not match. `text` gets a newline in front so that the first line,
  // "backend=", can match as well.
  const std::string marker = "\n" + std::string(key) + "=";
  const std::string text = "\n" + std::string(body);
  const auto at = text.find(marker);
  if (at == std::string::npos) return "<absent>";
  const auto from = at + marker.size();
  // For "backend=discovery" the marker is 9 characters long and found at 0, so the value runs from
  // 9 to the newline at 18. Without a closing newline the length is huge and substr stops at the
  // end of the text.
  return text.substr(from, text.find('\n', from) - from);
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // An installation made as vinu-home-init makes one, with the real clock so
    // that clients accept its certificate today, for 127.0.0.1.
    homeinit::initOptions o;
    o.publicIp = "127.0.0.1";
    // The front does not listen on this port; the client's dialAddress below sends connections to
    // the port the front really got.
    o.port = testutil::freePort();
    o.dataDir = tmp.path() + "/inst";
    o.binDir = tmp.path() + "/bin";
    o.messengerListen = "127.0.0.1:" + std::to_string(testutil::freePort());
    o.discoveryListen = "127.0.0.1:" + std::to_string(testutil::freePort());
    std::filesystem::create_directories(o.binDir);
    // Empty files take the place of the two programs, which these tests do not run.
    testutil::writeAll(o.binDir + "/vinu-messenger", "");
    testutil::writeAll(o.binDir + "/vinu-discovery", "");
    auto made = homeinit::CreateInstallation(o, SystemClock::Instance(), [](std::span<std::uint8_t> b) {
      return crypto::TryFillRandom(b);
    });
    // A failed ASSERT here leaves SetUp at once, and GoogleTest then skips the test body, so tests
    // may use the members without checking them.
    ASSERT_TRUE(made) << made.error().text();
    auto loaded = loadInstallation(made->configPath);
    ASSERT_TRUE(loaded) << loaded.error().text();
    inst = *loaded;

    // The backends' stand-ins listen on ports of their own choosing; the
    // installation is pointed at them.
    discovery = echoBackend(h, "discovery");
    messenger = echoBackend(h, "messenger");
    // Both addresses must be replaced before gateway() runs, since it builds the proxies once from
    // the addresses it finds.
    inst.config.DiscoveryListen = discovery->Address();
    inst.config.MessengerListen = messenger->Address();

    auto routes = gateway(inst);
    ASSERT_TRUE(routes) << routes.error().text();
    front = std::make_unique<http::Server>(h.runtime, routes->dispatcher, gatewayServerOptions(inst, *routes));
    auto listening = front->Listen("127.0.0.1:0");
    ASSERT_TRUE(listening) << listening.error().text();

    // The installation's own certificate file serves as the client's whole list of roots. The PEM
    // text is kept because tls() hands it to the raw and WebSocket clients too.
    rootsPem = testutil::readAll(inst.config.CertFile);
    auto roots = http::TlsRoots::FromPem(rootsPem);
    ASSERT_TRUE(roots) << roots.error().text();
    // The public URL's name is verified; the connection goes to the test's port.
    auto c = http::Client::Make({.timeout = 10s,
                                 .roots = *roots,
                                 .dialAddress = [port = front->Port()](std::string_view, std::string_view) {
                                   return "127.0.0.1:" + std::to_string(port);
                                 }});
    ASSERT_TRUE(c) << c.error().text();
    client.emplace(std::move(*c));
  }

  Result<http::ClientResponse> get(std::string_view target, std::string method = "GET", http::Headers headers = {}) {
    // The target is appended as written, so an escape such as "%72" is still encoded in the URL
    // given to the client.
    return client->Do({.method = std::move(method),
                       .url = inst.config.PublicURL + std::string(target),
                       .headers = std::move(headers)});
  }

  RawTlsOptions tls() const { return {.rootsPem = rootsPem, .serverName = "127.0.0.1"}; }

  // Both fields on an answer, each exactly once.
  static void expectGatewayHeaders(const http::ClientResponse& res) {
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    const auto nosniff = res.headers.Values("X-Content-Type-Options");
    ASSERT_EQ(nosniff.size(), 1u);
    EXPECT_EQ(nosniff.front(), "nosniff");
  }

  vinu::testutil::TempDir tmp;
  installation inst;
  Harness h;
  std::unique_ptr<http::Server> discovery, messenger, front;
  std::string rootsPem;
  // Optional because the client can be made only once the roots and the front's port are known, at
  // the end of SetUp.
  std::optional<http::Client> client;
};

TEST_F(Gateway, RoutesByDecodedPathAlone) {
  const std::string joinPage(JoinPage());
  const std::string notFound = "404 page not found\n";
  struct Case {
    std::string method, target;
    int status;
    std::string backend;  // "" for the gateway's own answers
    std::string body;     // for the gateway's own answers
  };
  // Neighbouring cases mark the edges of the routes. "/api/v1/rooms/" reaches discovery but
  // "/api/v1/rooms" gets 404, while "/api/v1/access" reaches the messenger but "/api/v1/access/"
  // gets 404. A new route needs both its match and its near miss here.
  const Case cases[] = {
      {"GET", "/i/", 200, "", joinPage},
      {"GET", "/i/?a=b", 200, "", joinPage},
      {"POST", "/i/", 200, "", joinPage},
      {"DELETE", "/i/", 200, "", joinPage},
      {"GET", "/i", 404, "", notFound},
      {"GET", "/i/x", 404, "", notFound},
      {"GET", "/api/v1/rooms/lookup?room_hash=ab", 200, "discovery", ""},
      {"POST", "/api/v1/rooms/register", 200, "discovery", ""},
      // decoded before matching, forwarded as sent
      {"GET", "/api/v1/%72ooms/lookup", 200, "discovery", ""},
      {"GET", "/api/v1/rooms", 404, "", notFound},
      {"GET", "/api/v1/rooms/", 200, "discovery", ""},
      {"GET", "/ws", 200, "messenger", ""},
      {"PUT", "/api/v1/access", 200, "messenger", ""},
      {"GET", "/api/v1/access/", 404, "", notFound},
      {"GET", "/api/v1/calls/ice", 200, "messenger", ""},
      {"GET", "/api/v1/calls", 404, "", notFound},
      {"POST", "/api/v1/media/upload-url", 404, "", notFound},
      {"GET", "/health", 404, "", notFound},
      {"GET", "/", 404, "", notFound},
      {"GET", "/ws/", 404, "", notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = get(c.target, c.method);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, c.status);
    expectGatewayHeaders(*res);
    if (c.backend.empty()) {
      EXPECT_EQ(res->body, c.body);
      EXPECT_FALSE(res->headers.Has("X-Backend"));
      continue;
    }
    EXPECT_EQ(res->headers.Get("X-Backend"), c.backend);
    EXPECT_EQ(field(res->body, "backend"), c.backend);
    EXPECT_EQ(field(res->body, "method"), c.method);
    // "/api/v1/rooms/lookup?room_hash=ab" must arrive with the query "room_hash=ab"; a target
    // without "?" must arrive with an empty one.
    const auto q = c.target.find('?');
    EXPECT_EQ(field(res->body, "query"), q == std::string::npos ? "" : c.target.substr(q + 1));
    // The client's Host reaches the backend unchanged.
    EXPECT_EQ(field(res->body, "host"), inst.publicUrl.host);
    // The backend's own fields are added to the gateway's.
    EXPECT_EQ(res->headers.Values("Cache-Control"), (std::vector<std::string_view>{"no-store", "private"}));
  }
}

TEST_F(Gateway, JoinPageCarriesItsPolicy) {
  auto res = get("/i/?from=qr");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->headers.Get("Referrer-Policy"), "no-referrer");
  // Compared as one string, so any change to the policy in join.cpp, even in the order of its
  // parts, must be made here too.
  EXPECT_EQ(res->headers.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'none'");
  // The page names nothing to load: no source, no stylesheet link, no
  // address other than the application's own scheme.
  for (std::string_view absent : {"src=", "<link", "http:", "https:", "fetch(", "XMLHttpRequest", "sendBeacon"})
    EXPECT_EQ(res->body.find(absent), std::string::npos) << absent;
  // These are pieces of the page's source text. The last two pin the script's check of the code
  // and the way it builds the link, quotes included.
  for (std::string_view present : {"<html lang=\"ru\">", "name=\"viewport\"", "content=\"no-referrer\"",
                                   "^VINU[123]\\.[A-Za-z0-9_-]{20,4096}$", "\"vinu://join/\" + code"})
    EXPECT_NE(res->body.find(present), std::string::npos) << present;
}

TEST_F(Gateway, BackendSeesOnlyTheConnectionsAddress) {
  struct Case {
    std::string name;
    http::Headers forged;
  };
  // Covers repeated fields, a list within one field, and a lower-case name that repeats X-Real-IP.
  const Case cases[] = {
      {"none", {}},
      {"x-forwarded-for", {{"X-Forwarded-For", "6.6.6.6"}}},
      {"two x-forwarded-for", {{"X-Forwarded-For", "6.6.6.6, 7.7.7.7"}, {"X-Forwarded-For", "8.8.8.8"}}},
      {"x-real-ip", {{"X-Real-IP", "6.6.6.6"}}},
      {"forwarded", {{"Forwarded", "for=6.6.6.6;proto=http"}}},
      {"all and proto", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Real-IP", "6.6.6.6"}, {"Forwarded", "for=6.6.6.6"},
                         {"X-Forwarded-Proto", "http"}, {"x-real-ip", "9.9.9.9"}}},
  };
  for (const auto& c : cases) {
    // One path per backend, because each backend has its own proxy and both must drop the forged
    // fields.
    for (std::string_view target : {"/api/v1/rooms/lookup", "/api/v1/access"}) {
      SCOPED_TRACE(c.name + " " + std::string(target));
      auto res = get(target, "GET", c.forged);
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(field(res->body, "x-forwarded-for"), "127.0.0.1");
      EXPECT_EQ(field(res->body, "x-real-ip"), "127.0.0.1");
      EXPECT_EQ(field(res->body, "x-forwarded-proto"), "https");
      // Empty means the backend got no Forwarded field; had the line itself been missing from the
      // description, field() would return "<absent>".
      EXPECT_EQ(field(res->body, "forwarded"), "");
    }
  }
}

TEST_F(Gateway, StoppedBackendGives502WhileTheRestServes) {
  messenger.reset();
  for (std::string_view target : {"/ws", "/api/v1/access", "/api/v1/calls/ice"}) {
    SCOPED_TRACE(target);
    auto res = get(target);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(res->body, "Backend unavailable\n");
    EXPECT_EQ(res->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    expectGatewayHeaders(*res);
  }
  auto join = get("/i/");
  ASSERT_TRUE(join) << join.error().text();
  EXPECT_EQ(join->status, 200);
  EXPECT_EQ(join->body, JoinPage());
  // Discovery has a proxy of its own, so the messenger's failure must not touch it.
  auto rooms = get("/api/v1/rooms/lookup");
  ASSERT_TRUE(rooms) << rooms.error().text();
  EXPECT_EQ(field(rooms->body, "backend"), "discovery");
}

TEST_F(Gateway, RelaysWebSocketUpgradesToTheMessenger) {
  for (std::string_view path : {"/ws", "/api/v1/calls/ws"}) {
    SCOPED_TRACE(path);
    auto ws = WsTestClient::Connect(front->Port(), path, tls());
    ASSERT_TRUE(ws) << ws.error().text();
    // The upgrade answer is no ordinary response, so the gateway's header is checked in the raw
    // handshake text.
    EXPECT_NE(ws->handshake().find("Cache-Control: no-store"), std::string::npos) << ws->handshake();
    auto first = ws->ReadMessage(5000ms);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(field(first->payload, "backend"), "messenger");
    EXPECT_EQ(field(first->payload, "path"), path);
    EXPECT_EQ(field(first->payload, "x-forwarded-for"), "127.0.0.1");
    EXPECT_EQ(field(first->payload, "x-forwarded-proto"), "https");
    // Two rounds show that the relay stays open in both directions after the first message.
    for (std::string_view text : {"one", "two"}) {
      ASSERT_TRUE(ws->SendText(text));
      auto echoed = ws->ReadMessage(5000ms);
      ASSERT_TRUE(echoed) << echoed.error().text();
      EXPECT_EQ(echoed->payload, "echo " + std::string(text));
    }
    // The close frame must also pass through the gateway, and one must come back instead of a bare
    // disconnect.
    ASSERT_TRUE(ws->SendClose(1000, "done"));
    auto close = ws->ReadMessage(5000ms);
    ASSERT_TRUE(close) << close.error().text();
    EXPECT_EQ(close->opcode, http::testing::kClose);
  }
}

TEST_F(Gateway, RequestHeadsAreLimitedTo4096Bytes) {
  struct Case {
    std::size_t fill;
    int status;
  };
  // The rest of the request takes 47 bytes: 18 for the request line, 17 for Host, 8 for "X-Fill: "
  // and 4 for the line ends. So 3800 makes a head of 3847 bytes, below 4096, and 4200 makes 4247,
  // above it.
  for (const Case c : {Case{3800, 200}, Case{4200, 431}, Case{32 * 1024, 431}}) {
    SCOPED_TRACE(c.fill);
    // A fresh connection for each case, so a refused head cannot affect the next one.
    auto conn = RawConn::Connect(front->Port(), tls());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->Send("GET /i/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(c.fill, 'a') + "\r\n\r\n"));
    auto res = http::testing::ReadResponse(*conn, 5000ms);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, c.status);
  }
}

TEST_F(Gateway, ServerOptionsFollowTheInstallation) {
  auto routes = gateway(inst);
  ASSERT_TRUE(routes);
  const auto o = gatewayServerOptions(inst, *routes);
  EXPECT_EQ(o.readHeaderTimeout, http::Duration(5s));
  EXPECT_EQ(o.idleTimeout, http::Duration(120s));
  // A zero duration stands for no limit, which long uploads and WebSockets depend on.
  EXPECT_EQ(o.readTimeout, http::Duration{});
  EXPECT_EQ(o.writeTimeout, http::Duration{});
  EXPECT_EQ(o.maxHeaderBytes, 4096u);
  ASSERT_TRUE(o.tls);
  EXPECT_EQ(o.tls->certificate, inst.certificate);
  EXPECT_FALSE(o.tls->chooseCertificate);

  // Spoils a copy with one bad address; a single backend without host:port is enough to make
  // gateway() fail.
  installation bad = inst;
  bad.config.MessengerListen = "no port here";
  EXPECT_FALSE(gateway(bad));
}

}  // namespace
}  // namespace vinu::home
