#include "home/certificates/acme_responder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/client.h"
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

  const int port = (*r)->Port();
  r->reset();
  EXPECT_FALSE(vinu::testutil::listening(port));
}

TEST(AcmeResponder, APortInUseIsABindError) {
  auto first = responder::Start("127.0.0.1:0", {});
  ASSERT_TRUE(first) << first.error().text();
  const std::string address = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = responder::Start(address, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "acme: http-01 responder: listen " + address + ": bind: address already in use");
}

}  // namespace
}  // namespace vinu::home::certificates::acme
