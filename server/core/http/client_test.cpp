// The HTTP client against our server on loopback: time-outs, redirects left
// alone, bodies read, discarded or capped, and failures reported as values.
#include "core/http/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/http/router.h"
#include "core/http/testing/harness.h"

namespace vinu::http {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Inbox;
using testing::UrlOf;

struct ClientFixture {
  ClientFixture() {
    Router r;
    r.Handle("POST /echo", [](const Request& req) {
      Response res = WithBody(201, "text/plain", req.method + " " + req.target + " " +
                                                     std::string(req.headers.Get("X-Test")) + " " + req.body);
      res.headers.Set("X-Reply", "yes");
      return res;
    });
    r.Handle("GET /redirect", [](const Request&) {
      Response res = TextError(302, "go away");
      res.headers.Set("Location", "/target");
      return res;
    });
    r.Handle("GET /target", [this](const Request&) {
      ++targetHits;
      return WithBody(200, "text/plain", "target");
    });
    r.Handle("GET /big", [](const Request&) { return WithBody(200, "text/plain", std::string(1 << 20, 'z')); });
    r.Handle("GET /hang", Route::Async([this](const Request&, Responder respond) {
      std::lock_guard lock(mu);
      held.push_back(std::move(respond));
    }));
    server = &h.Serve(*r.Build());
  }
  ~ClientFixture() {
    std::lock_guard lock(mu);
    held.clear();
  }

  Harness h;
  Server* server;
  std::atomic<int> targetHits{0};
  std::mutex mu;
  std::vector<Responder> held;
};

TEST(Client, SendsRequestsAndReadsAnswers) {
  ClientFixture f;
  auto client = *Client::Make({.timeout = 5s});
  ClientRequest req{.method = "POST", .url = UrlOf(*f.server, "/echo?x=1&y=%20"), .body = "payload"};
  req.headers.Set("X-Test", "header");
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(res->body, "POST /echo?x=1&y=%20 header payload");
  EXPECT_EQ(res->headers.Get("X-Reply"), "yes");
}

TEST(Client, NeverFollowsRedirects) {
  ClientFixture f;
  auto res = Client::Make({.timeout = 5s})->Do({.url = UrlOf(*f.server, "/redirect")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.Get("Location"), "/target");
  EXPECT_EQ(f.targetHits.load(), 0);
}

TEST(Client, ReadsDiscardsOrCapsTheBody) {
  ClientFixture f;
  auto read = Client::Make({.timeout = 5s})->Do({.url = UrlOf(*f.server, "/big")});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body.size(), 1u << 20);
  auto discarded = Client::Make({.timeout = 5s})->Do({.url = UrlOf(*f.server, "/big"), .readBody = false});
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->status, 200);
  EXPECT_TRUE(discarded->body.empty());
  auto capped = Client::Make({.timeout = 5s, .maxBodyBytes = 1000})->Do({.url = UrlOf(*f.server, "/big")});
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().text().find("http: response body too large"), std::string::npos);
}

TEST(Client, WholeRequestTimeout) {
  ClientFixture f;
  const auto start = std::chrono::steady_clock::now();
  auto res = Client::Make({.timeout = 200ms})->Do({.url = UrlOf(*f.server, "/hang")});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "GET \"" + UrlOf(*f.server, "/hang") + "\": request timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 180ms);
  EXPECT_LT(took, 3s);
}

// One client, many limits: a request's own limit applies when it is the
// shorter one, or when the client has none.
TEST(Client, RequestTimeoutShortensTheClients) {
  ClientFixture f;
  for (Duration clientLimit : {Duration::zero(), Duration(10s)}) {
    const auto start = std::chrono::steady_clock::now();
    auto res = Client::Make({.timeout = clientLimit})->Do({.url = UrlOf(*f.server, "/hang"), .timeout = 200ms});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "GET \"" + UrlOf(*f.server, "/hang") + "\": request timed out");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 180ms);
    EXPECT_LT(took, 3s);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Client::Make({.timeout = 200ms})->Do({.url = UrlOf(*f.server, "/hang"), .timeout = 10s}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the client's shorter limit holds";
}

TEST(Client, FailuresAreValues) {
  ClientFixture f;
  struct Case {
    std::string url;
    std::string errorStart;
  };
  // A port that was free a moment ago: nobody listens there.
  Server closed(f.h.runtime, [](const Request&) { return Route::Of([](const Request&) { return Response{}; }); }, {});
  ASSERT_TRUE(closed.Listen("127.0.0.1:0"));
  const auto deadPort = closed.Port();
  closed.Close();
  ASSERT_TRUE(closed.Wait());
  const Case cases[] = {
      {"ftp://127.0.0.1/", "GET \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
      {"http:///nohost", "GET \"http:///nohost\": no host in request URL"},
      {"http://127.0.0.1:" + std::to_string(deadPort) + "/",
       "GET \"http://127.0.0.1:" + std::to_string(deadPort) + "/\": dial tcp 127.0.0.1:" + std::to_string(deadPort)},
  };
  for (const auto& c : cases) {
    auto res = Client::Make({.timeout = 2s})->Do({.url = c.url});
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().text().substr(0, c.errorStart.size()), c.errorStart) << res.error().text();
  }
}

TEST(Client, SendRunsOnTheRuntime) {
  ClientFixture f;
  Inbox<Result<ClientResponse>> done;
  auto client = *Client::Make({.timeout = 5s});
  client.Send(f.h.runtime, {.method = "POST", .url = UrlOf(*f.server, "/echo"), .body = "async"},
              [&](Result<ClientResponse> r) { done.Push(std::move(r)); });
  auto impatient = *Client::Make({.timeout = 300ms});
  impatient.Send(f.h.runtime, {.url = UrlOf(*f.server, "/hang")},
                 [&](Result<ClientResponse> r) { done.Push(std::move(r)); });
  auto first = done.Wait();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->body, "POST /echo  async");
  auto second = done.Wait();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_NE(second->error().text().find("request timed out"), std::string::npos);
}

}  // namespace
}  // namespace vinu::http
