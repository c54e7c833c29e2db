// The HTTP server over real loopback sockets: routing as clients see it,
// limits, time-outs, keep-alive, asynchronous answers and shutdown.
#include "core/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/http/client.h"
#include "core/http/router.h"
#include "core/http/testing/harness.h"
#include "core/http/testing/ws_client.h"

namespace vinu::http {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Inbox;
using testing::Millis;
using testing::RawConn;
using testing::ReadResponse;
using testing::UrlOf;

// Some tests call this twice on one router to give two servers the same routes, so building must
// leave the router usable. A route table that fails to build is reported as a failure of the
// calling test.
Dispatcher build(Router& r) {
  auto d = r.Build();
  EXPECT_TRUE(d);
  return *d;
}

// The five-second limit turns a server that does not answer into a failed request instead of a
// hanging test.
Client plainClient() { return *Client::Make({.timeout = 5s}); }

TEST(Server, RoutesErrorsAndAddedHeadersAsClientsSeeThem) {
  Harness h;
  Router r;
  r.Handle("GET /hello", [](const Request& req) { return WithBody(200, "text/plain", "hi " + req.remoteIp); });
  ServerOptions opt;
  // respond() puts these fields into handlers' answers and into the dispatcher's 404 and 405
  // alike, which is why the loop below expects Cache-Control in each case.
  opt.responseHeaders.Add("Cache-Control", "no-store");
  auto& server = h.Serve(build(r), opt);
  auto client = plainClient();

  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  };
  // A known path asked with the wrong method gives 405 and names the methods it does take, HEAD
  // included because the GET route answers it. "/hello/" is not the same path as "/hello", so it
  // gives 404.
  const Case cases[] = {
      {"GET", "/hello", 200, "hi 127.0.0.1", ""},
      {"POST", "/hello", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/nowhere", 404, "404 page not found\n", ""},
      {"GET", "/hello/", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = client.Do({.method = c.method, .url = UrlOf(server, c.path)});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->headers.Get("Allow"), c.allow);
    EXPECT_EQ(res->headers.Get("Cache-Control"), "no-store");
    if (c.status != 200) {
      EXPECT_EQ(res->headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }

  // HEAD: the GET handler's length, no body.
  auto conn = RawConn::Connect(server.Port());
  ASSERT_TRUE(conn);
  // Both requests go out in one write, so the answer to GET follows the answer to HEAD on the same
  // stream. Stray body bytes after the HEAD answer would be read as the start of the next status
  // line and break that parse.
  ASSERT_TRUE(conn->Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = ReadResponse(*conn, 5000ms, /*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "12");
  // The pipelined GET follows directly: no body bytes were sent for HEAD.
  auto get = ReadResponse(*conn, 5000ms);
  ASSERT_TRUE(get) << get.error().text();
  EXPECT_EQ(get->body, "hi 127.0.0.1");
}

TEST(Server, HeadersOverTheLimitGet431AndMalformedRequests400) {
  Harness h;
  Router r;
  r.Handle("GET /", [](const Request&) { return WithBody(200, "text/plain", "ok"); });
  auto& server = h.Serve(build(r), {.maxHeaderBytes = 4096});

  // The text around the fill is 37 bytes: 16 for the request line, 9 for Host, 8 for "X-Fill: "
  // and 4 for the line ends. A fill of 3900 gives a head of 3937 bytes, under the limit of 4096;
  // 4200 gives 4237, over it.
  auto requestWithHeader = [](std::size_t fill) {
    return "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(fill, 'a') + "\r\n\r\n";
  };
  // Numbering from 1000 keeps the names at four digits, so a field is 7 + 2 + 39 + 2 = 50 bytes.
  // With the 27 bytes of the other lines, 60 fields make 3027 bytes and pass, while 200 make 10027
  // and are refused, though no single field is long.
  auto manyFields = [](int count) {  // 50 bytes each
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < count; ++i) head += "X-F" + std::to_string(1000 + i) + ": " + std::string(39, 'f') + "\r\n";
    return head + "\r\n";
  };
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // The malformed requests still end in a blank line, because the server gathers a whole head
  // before parsing it. Without that ending it would wait for more bytes and close at the header
  // time limit, with no 400.
  const Case cases[] = {
      {requestWithHeader(3900), 200, "ok"},
      {requestWithHeader(4200), 431, "431 Request Header Fields Too Large"},
      {requestWithHeader(64 * 1024), 431, "431 Request Header Fields Too Large"},
      // Many short fields, more than the limit in all: the limit counts the
      // whole head, however the reads happen to split it.
      {manyFields(200), 431, "431 Request Header Fields Too Large"},
      {manyFields(60), 200, "ok"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400, "400 Bad Request"},
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto conn = RawConn::Connect(server.Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    if (c.status == 200) {
      auto res = ReadResponse(*conn, 5000ms);
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->status, 200);
      continue;
    }
    // Error answers end the connection; the body is everything until then.
    auto all = conn->ReadToEnd(5000ms);
    // The raw error answer has no Content-Length, so only the end of the stream marks the end of
    // its body. The server shuts down its sending side after the answer and goes on reading for a
    // moment, which keeps the unread rest of the 64 KiB request from causing a reset that loses
    // the answer.
    ASSERT_TRUE(all) << all.error().text();
    // "HTTP/1.1 " is 9 characters and the status 3, hence 12.
    EXPECT_EQ(all->substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    EXPECT_NE(all->find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_EQ(all->substr(all->find("\r\n\r\n") + 4), c.body);
  }
}

// Each limit closes a connection that stalls in its phase, and no earlier
// than the limit.
TEST(Server, TimeoutsCloseStalledConnections) {
  struct Case {
    std::string name;
    ServerOptions options;
    std::string send;       // what the client sends before stalling
    bool readResponseFirst; // the stall comes after a complete exchange
  };
  // The limits not under test are 10 s or absent, beyond the 5 s the test waits, so only the short
  // one can close the connection in time. The wait for a connection's first byte falls under
  // readHeaderTimeout, not idleTimeout, which is why "first byte" sets the former. In "body" the
  // head is complete and 3 of 10 body bytes arrive, so only readTimeout still runs.
  const Case cases[] = {
      {"header", {.readHeaderTimeout = 200ms, .idleTimeout = 10s}, "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"first byte", {.readHeaderTimeout = 200ms, .idleTimeout = 10s}, "", false},
      {"idle", {.readHeaderTimeout = 10s, .idleTimeout = 200ms}, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"body",
       {.readHeaderTimeout = 10s, .readTimeout = 300ms, .idleTimeout = 10s},
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Router r;
    r.Handle("GET /", [](const Request&) { return WithBody(200, "text/plain", "ok"); });
    r.Handle("POST /", [](const Request&) { return WithBody(200, "text/plain", "ok"); });
    auto& server = h.Serve(build(r), c.options);
    auto conn = RawConn::Connect(server.Port());
    ASSERT_TRUE(conn);
    if (!c.send.empty()) {
      ASSERT_TRUE(conn->Send(c.send));
    }
    // Once the response has been read, the connection is between requests, the one phase where
    // idleTimeout applies.
    if (c.readResponseFirst) {
      ASSERT_TRUE(ReadResponse(*conn, 5000ms));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn->WaitClosed(5000ms));
    // The server's clock may start a little before this one, so the floor is 150 ms, below the
    // shortest limit of 200 ms. A connection closed at once for some other reason still fails
    // here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  }
}

TEST(Server, WriteTimeoutDropsAClientThatDoesNotRead) {
  Harness h;
  Router r;
  // 32 MiB is far more than the socket buffers are expected to hold, above all with the client's
  // shrunk below, so the server's write stays unfinished while the client does not read.
  r.Handle("GET /big", [](const Request&) { return WithBody(200, "application/octet-stream", std::string(32 << 20, 'x')); });
  auto& server = h.Serve(build(r), {.writeTimeout = 300ms});
  auto conn = RawConn::Connect(server.Port());
  ASSERT_TRUE(conn);
  conn->ShrinkReceiveBuffer(4096);
  ASSERT_TRUE(conn->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The connection must first be seen open; otherwise the wait for zero could succeed before the
  // server has accepted it.
  ASSERT_TRUE(testing::Eventually([&] { return server.OpenConnections() == 1; }));
  EXPECT_TRUE(testing::Eventually([&] { return server.OpenConnections() == 0; }, 5000ms));
}

TEST(Server, BodyLimitHelperAndBodyCap) {
  Harness h;
  Router r;
  // Two limits are at work: the handler's own 50 bytes and the server's cap of 100. A body over
  // the cap still reaches the handler, but as bodyTooLarge with none of a declared body read, and
  // the handler turns that into its 400.
  r.Handle("POST /echo-size", [](const Request& req) {
    auto body = LimitedBody(req, 50);
    if (!body) return TextError(400);
    return WithBody(200, "text/plain", std::to_string(body->size()));
  });
  auto& server = h.Serve(build(r), {.maxBodyBytes = 100});
  struct Case {
    std::size_t size;
    int status;
    std::string body;
    bool closes;
  };
  // From 51 to 100 bytes the server has read the whole body, so the connection can carry another
  // request after the 400. At 101 the declared length passes the cap and the body stays unread;
  // its bytes would be taken for the next request, so the connection has to close.
  const Case cases[] = {
      {0, 200, "0", false}, {10, 200, "10", false}, {50, 200, "50", false},
      {51, 400, "\n", false}, {100, 400, "\n", false}, {101, 400, "\n", true}, {100000, 400, "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto conn = RawConn::Connect(server.Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("POST /echo-size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) +
                           "\r\n\r\n" + std::string(c.size, 'b')));
    auto res = ReadResponse(*conn, 5000ms);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->Header("Connection") == "close", c.closes);
  }
}

TEST(Server, KeepAliveExpectContinueAndConnectionClose) {
  Harness h;
  Router r;
  r.Handle("POST /", [](const Request& req) { return WithBody(200, "text/plain", req.body); });
  auto& server = h.Serve(build(r));
  auto conn = RawConn::Connect(server.Port());
  ASSERT_TRUE(conn);

  ASSERT_TRUE(conn->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"));
  auto first = ReadResponse(*conn, 5000ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "one");

  // The body is held back here because the server sends the interim answer only while the body is
  // still incomplete.
  ASSERT_TRUE(conn->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = conn->ReadUntil("\r\n\r\n", 5000ms);
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn->Send("two"));
  auto second = ReadResponse(*conn, 5000ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "two");

  // The client's "Connection: close" makes the parser report no keep-alive, which both puts the
  // same field in the answer and ends the connection's request loop.
  ASSERT_TRUE(conn->Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nthree"));
  auto third = ReadResponse(*conn, 5000ms);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "three");
  EXPECT_EQ(third->Header("Connection"), "close");
  EXPECT_TRUE(conn->WaitClosed(5000ms));
}

TEST(Server, AsyncHandlersAnswerAtOnceOrLaterAndAbandonedAnswersAre500) {
  Harness h;
  Router r;
  // The handler returns long before the answer is sent, so the callback itself holds the responder
  // and the timer that will run it.
  r.Handle("GET /later", Route::Async([&h](const Request&, Responder respond) {
    auto shared = std::make_shared<Responder>(std::move(respond));
    auto timer = std::make_shared<Timer>();
    *timer = h.runtime.After(50ms, [shared, timer] { shared->Send(WithBody(202, "text/plain", "later")); });
  }));
  // The responder is destroyed unanswered when the handler returns. That has to produce an answer
  // by itself, or the connection would go on waiting for one.
  r.Handle("GET /abandoned", Route::Async([](const Request&, Responder) {}));
  // Answered before the handler returns: the answer is kept at once, and
  // the connection goes on to its next request.
  r.Handle("GET /now", Route::Async([](const Request&, Responder respond) {
    respond.Send(WithBody(200, "text/plain", "now"));
    // Only the first answer counts; if this one replaced it, the client would read "twice" with
    // status 500.
    respond.Send(WithBody(500, "text/plain", "twice"));
  }));
  auto& server = h.Serve(build(r));
  auto conn = RawConn::Connect(server.Port());
  ASSERT_TRUE(conn);
  // An answer given inside the handler is stored without waking the connection's timer, so the
  // connection must notice it before it starts to wait. Missing it would leave the read below to
  // time out.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->Send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto now = ReadResponse(*conn, 5000ms);
    ASSERT_TRUE(now) << i;
    EXPECT_EQ(now->status, 200);
    EXPECT_EQ(now->body, "now");
  }
  auto client = plainClient();
  auto later = client.Do({.url = UrlOf(server, "/later")});
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->status, 202);
  EXPECT_EQ(later->body, "later");
  auto abandoned = client.Do({.url = UrlOf(server, "/abandoned")});
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->status, 500);
  EXPECT_EQ(abandoned->body, "\n");
}

TEST(Server, RemoteAddressIsTheClientsSocket) {
  Harness h;
  Router r;
  r.Handle("GET /who", [](const Request& req) { return WithBody(200, "text/plain", req.remoteAddress + " " + req.remoteIp); });
  auto& server = h.Serve(build(r));
  auto conn = RawConn::Connect(server.Port());
  ASSERT_TRUE(conn);
  // The system picks the client's port, so the expected text is built from the client's own end of
  // the connection. remoteAddress includes that port and remoteIp does not.
  const std::uint16_t localPort = conn->LocalPort();
  ASSERT_NE(localPort, 0);
  ASSERT_TRUE(conn->Send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = ReadResponse(*conn, 5000ms);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "127.0.0.1:" + std::to_string(localPort) + " 127.0.0.1");
}

TEST(Server, ServesOnAnOpenListeningSocketAndReportsBusyAddresses) {
  Harness h;
  const auto reserved = testing::BindLoopback();
  ASSERT_GE(reserved.fd, 0);

  Router r;
  r.Handle("GET /", [](const Request&) { return WithBody(200, "text/plain", "reserved"); });
  // Declared after the harness and so destroyed before it: the server's destructor uses the
  // runtime to wait for its connections to go.
  Server server(h.runtime, build(r), {});
  // From here the server owns the descriptor, so the test does not close it.
  ASSERT_TRUE(server.ListenOn(reserved.fd));
  EXPECT_EQ(server.Port(), reserved.port);
  auto res = plainClient().Do({.url = UrlOf(server, "/")});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "reserved");

  Server second(h.runtime, build(r), {});
  auto busy = second.Listen(server.Address());
  ASSERT_FALSE(busy);
  // rfind with position 0 tests for a prefix. The cause after it is the system's own message, so
  // only the part the server writes is compared.
  EXPECT_EQ(busy.error().text().rfind("listen " + server.Address() + ": ", 0), 0u) << busy.error().text();
  EXPECT_FALSE(second.Listen("127.0.0.1:notaport"));
  // Neither Listen call got as far as starting an accept loop, so Wait reports an error at once
  // where it would otherwise block with nothing to end it.
  EXPECT_FALSE(second.Wait());  // never listened
}

// Graceful shutdown: idle connections go at once, a request in progress is
// answered, a WebSocket is dropped once requests are done, and done runs when
// nothing is left.
TEST(Server, GracefulShutdownFinishesRequestsThenDropsTheRest) {
  // The inboxes are declared before the harness so that they outlive it, as callbacks on the
  // runtime's threads push into them.
  Inbox<int> requestStarted;
  Inbox<int> wsStarted;
  Inbox<EndReason> wsEnded;
  Inbox<int> done;
  Harness h;
  Router r;
  r.Handle("GET /slow", Route::Async([&](const Request&, Responder respond) {
    auto shared = std::make_shared<Responder>(std::move(respond));
    auto timer = std::make_shared<Timer>();
    requestStarted.Push(1);
    *timer = h.runtime.After(300ms, [shared, timer] { shared->Send(WithBody(200, "text/plain", "finished")); });
  }));
  r.Handle("GET /fast", [](const Request&) { return WithBody(200, "text/plain", "fast"); });
  r.Handle("GET /ws", Route::Upgrade({}, [&](const Request&, std::shared_ptr<WebSocket> ws) {
    ws->Start({.onEnd = [&](EndReason why, std::uint16_t) { wsEnded.Push(why); }});
    wsStarted.Push(1);
  }));
  auto& server = h.Serve(build(r));

  // Before the shutdown the server gets one connection in each state it treats differently: idle
  // after a full exchange, upgraded to a WebSocket, and busy with a request. The waits on
  // wsStarted and requestStarted make sure the last two have reached their handlers.
  auto idle = RawConn::Connect(server.Port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(ReadResponse(*idle, 5000ms));
  auto ws = testing::WsTestClient::Connect(server.Port(), "/ws");
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE(wsStarted.Wait());
  auto busy = RawConn::Connect(server.Port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(requestStarted.Wait());

  // The slow request needs 300 ms and the grace is 5 s, longer than the waits below for the
  // WebSocket and for done. Those can therefore succeed only if the end of the last request
  // triggers the drop, not the grace timer.
  server.Shutdown(5s, [&] { done.Push(1); });
  EXPECT_TRUE(idle->WaitClosed(2000ms));
  auto res = ReadResponse(*busy, 5000ms);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "finished");
  // The request itself allowed keep-alive; the answer says close because the server was already
  // shutting down when it was written.
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(busy->WaitClosed(2000ms));
  // The WebSocket goes without a close frame once the slow request is done.
  auto frame = ws->ReadFrame(3000ms);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "closed");
  EXPECT_EQ(wsEnded.Wait(), EndReason::Dropped);
  EXPECT_TRUE(done.Wait(3000ms));
  EXPECT_TRUE(server.Wait());
  EXPECT_FALSE(RawConn::Connect(server.Port()));  // no longer listening
}

TEST(Server, ShutdownGraceEndsRequestsThatNeverFinishAndCloseIsImmediate) {
  std::mutex mu;
  // Keeping the responders here leaves the requests unanswered, since a destroyed responder would
  // produce a 500. The mutex is needed because the handler runs on a runtime thread while the test
  // clears the list on its own.
  std::vector<Responder> held;
  Inbox<int> started;
  Inbox<int> done;
  Harness h;
  Router r;
  r.Handle("GET /never", Route::Async([&](const Request&, Responder respond) {
    std::lock_guard lock(mu);
    held.push_back(std::move(respond));
    started.Push(1);
  }));
  auto& server = h.Serve(build(r));
  auto conn = RawConn::Connect(server.Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  const auto begun = std::chrono::steady_clock::now();
  server.Shutdown(300ms, [&] { done.Push(1); });
  EXPECT_TRUE(conn->WaitClosed(3000ms));
  EXPECT_TRUE(done.Wait(3000ms));
  // The request must get its full 300 ms of grace; 50 ms are allowed for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 250ms);

  auto& second = h.Serve(build(r));
  auto c2 = RawConn::Connect(second.Port());
  ASSERT_TRUE(c2);
  ASSERT_TRUE(c2->Send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  // This request is still unanswered too, but Close gives no grace and drops its connection at
  // once.
  second.Close();
  EXPECT_TRUE(c2->WaitClosed(2000ms));
  EXPECT_TRUE(second.Wait());
  // Clearing destroys responders that have not answered, which completes their slots with a 500. A
  // slot holds only a weak reference to its connection, so with the connection gone the answer is
  // discarded.
  std::lock_guard lock(mu);
  held.clear();  // answering now reaches no one and harms nothing
}

}  // namespace
}  // namespace vinu::http
