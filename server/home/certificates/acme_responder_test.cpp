/*
 * Starts real responders on loopback ports and talks to them over HTTP, both with the ordinary
 * client and with raw connections. The cases cover which requests get a key authorisation, whether
 * it is still served while many other connections press on the port, and what a taken port
 * reports. Each responder listens on port 0, so the system picks a free port that the test then
 * reads back through Port(), and runs need no fixed port.
 */
#include "home/certificates/acme_responder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.h"
#include "core/http/testing/raw_conn.h"
#include "core/test_ports.h"

namespace vinu::home::certificates::acme {
namespace {

TEST(AcmeResponder, AnswersOnlyTheChallengePathsOfItsTokens) {
  auto r = responder::Start("127.0.0.1:0", {{"tok-1", "tok-1.thumb"}, {"tok-2", "tok-2.thumb"}});
  ASSERT_TRUE(r) << r.error().text();
  const std::string base = "http://127.0.0.1:" + std::to_string((*r)->Port());
  auto client = http::Client::Make({.timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(client);

  struct row {
    std::string method;
    std::string path;
    int status;
    std::string body;  // checked for 200 only
  };
  // All that follows the challenge prefix is looked up as one token, so "tok-1/x" is a different
  // key from "tok-1", and the bare prefix looks up an empty token. A wrong method gets 404 like an
  // unknown path, not 405.
  const std::vector<row> rows = {
      {"GET", "/.well-known/acme-challenge/tok-1", 200, "tok-1.thumb"},
      {"GET", "/.well-known/acme-challenge/tok-2", 200, "tok-2.thumb"},
      {"GET", "/.well-known/acme-challenge/tok-3", 404, ""},
      {"GET", "/.well-known/acme-challenge/", 404, ""},
      {"GET", "/.well-known/acme-challenge/tok-1/x", 404, ""},
      {"GET", "/tok-1", 404, ""},
      {"POST", "/.well-known/acme-challenge/tok-1", 404, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    http::ClientRequest req;
    req.method = row.method;
    req.url = base + row.path;
    auto got = client->Do(req);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(got->body, row.body);
      EXPECT_EQ(got->headers.Get("Content-Type"), "text/plain");
    }
  }

  // Read before the reset, since Port() asks the server that the reset destroys. The destructor
  // closes the server and joins its runtime, so the port must be free as soon as reset returns.
  const int port = (*r)->Port();
  r->reset();
  EXPECT_FALSE(vinu::testutil::listening(port));
}

// While a challenge is pending anyone may knock: idle connections, guesses at
// tokens, oversized heads. The key authorisation keeps being served, and
// nothing else is.
TEST(AcmeResponder, AFloodGetsNothingButRefusals) {
  auto r = responder::Start("127.0.0.1:0", {{"tok-1", "tok-1.thumb"}});
  ASSERT_TRUE(r) << r.error().text();
  const auto port = static_cast<std::uint16_t>((*r)->Port());
  using namespace std::chrono_literals;

  // Keeps the 200 silent connections open until the test ends; without it each would close at the
  // end of its loop pass.
  std::vector<http::testing::RawConn> idle;
  for (int i = 0; i < 200; ++i) {
    auto c = http::testing::RawConn::Connect(port);
    ASSERT_TRUE(c) << c.error().text();
    idle.push_back(std::move(*c));
  }
  std::atomic<int> refused{0}, served{0}, other{0};
  std::vector<std::thread> knockers;
  for (int t = 0; t < 4; ++t) {
    knockers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto c = http::testing::RawConn::Connect(port);
        if (!c) {
          ++other;
          continue;
        }
        // Every fifth request asks for the real token but carries a 64 KiB header, so serving it
        // would show up as a 200. The others guess numbers from t * 100 + i + 2, which starts at 2
        // and so cannot hit tok-1.
        const std::string head = i % 5 == 0 ? "GET /.well-known/acme-challenge/tok-1 HTTP/1.1\r\nHost: x\r\nX: " +
                                                  std::string(64 * 1024, 'h') + "\r\n\r\n"
                                            : "GET /.well-known/acme-challenge/tok-" + std::to_string(t * 100 + i + 2) +
                                                  " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (!c->Send(head)) continue;  // an oversized head may be cut off while it is sent
        auto answer = http::testing::ReadResponse(*c, 5s);
        if (!answer) continue;
        if (answer->status == 404 || answer->status == 431) ++refused;
        else if (answer->status == 200) ++served;
        else ++other;
      }
    });
  }
  // Meanwhile the authority's validator still gets its answer, every time.
  auto client = http::Client::Make({.timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(client);
  for (int i = 0; i < 20; ++i) {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/.well-known/acme-challenge/tok-1";
    auto got = client->Do(req);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "tok-1.thumb");
  }
  // The counters are final only once all the threads have ended.
  for (auto& k : knockers) k.join();
  EXPECT_EQ(served.load(), 0) << "nothing but the one key authorisation is served, and only for its path";
  EXPECT_EQ(other.load(), 0);
  // Of 4 * 50 = 200 requests, 40 are oversized and may end without a readable answer, which no
  // counter records. The other 160 should get 404, so 150 leaves room for ten lost ones.
  EXPECT_GE(refused.load(), 150);
}

TEST(AcmeResponder, APortInUseIsABindError) {
  auto first = responder::Start("127.0.0.1:0", {});
  ASSERT_TRUE(first) << first.error().text();
  const std::string address = "127.0.0.1:" + std::to_string((*first)->Port());
  // The first responder still holds the port here. The exact text matters beyond this test:
  // issuanceError looks for "bind:" to choose its advice about the local port.
  auto second = responder::Start(address, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "acme: http-01 responder: listen " + address + ": bind: address already in use");
}

}  // namespace
}  // namespace vinu::home::certificates::acme
