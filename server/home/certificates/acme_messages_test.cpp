/*
 * Runs literal JSON bodies and header values through the ACME decoders, problem formatting and
 * wait calculations, and compares the results with expected values. Most cases sit in row tables,
 * so a new case is usually a new row, and a failing check prints its input or the error text. The
 * current time is passed in as a fixed instant, so the clock of the machine plays no part.
 * Decoding errors are compared by prefix, which leaves the wording after the prefix free to
 * change.
 */
#include "home/certificates/acme_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vinu::home::certificates::acme {
namespace {

using std::chrono::seconds;

TEST(AcmeMessages, ProblemTextNamesTypeDetailAndSubproblems) {
  struct row {
    std::string body;
    std::string want;
  };
  const std::vector<row> rows = {
      {R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many new orders recently","status":429})",
       "urn:ietf:params:acme:error:rateLimited: too many new orders recently"},
      {R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"some identifiers were rejected",
          "subproblems":[{"type":"urn:ietf:params:acme:error:malformed","detail":"not a public address",
                          "identifier":{"type":"ip","value":"10.0.0.1"}},
                         {"type":"urn:ietf:params:acme:error:caa","detail":"no"}]})",
       "urn:ietf:params:acme:error:rejectedIdentifier: some identifiers were rejected; "
       "10.0.0.1: urn:ietf:params:acme:error:malformed: not a public address; urn:ietf:params:acme:error:caa: no"},
      {R"({"type":"about:blank"})", "about:blank"},
      {R"({"detail":"no type given"})", "no type given"},
      {R"({"status":500})", ""},
      {R"({"type":7,"detail":"wrong kind"})", ""},
      {"<html>", ""},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(ProblemText(r.body), r.want) << r.body;
  // Uses the first row by index, so that row has to stay first or this expectation must change
  // with it.
  EXPECT_EQ(ProblemType(rows[0].body), "urn:ietf:params:acme:error:rateLimited");
  EXPECT_EQ(ProblemType("<html>"), "");
}

TEST(AcmeMessages, RetryAfterReadsSecondsAndHttpDates) {
  // 1994-11-06 08:49:27 UTC: ten seconds before the date in the rows.
  const TimePoint now = FromUnixSeconds(784111767);
  struct row {
    std::string value;
    std::optional<seconds> want;
  };
  // All dates are measured against 08:49:27, so 08:49:37 gives 10 and the same time a day earlier
  // gives 0, not a negative wait. The December row is 30 days later, 10 + 2592000 seconds, and is
  // accepted although that day was a Tuesday: the weekday is not checked against the date. The row
  // of twenty nines exceeds 64 bits and must read as nothing. Other zone names, the older dashed
  // date form and impossible days or hours give nothing too.
  const std::vector<row> rows = {
      {"5", seconds(5)},
      {" 120 ", seconds(120)},
      {"0", seconds(0)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(10)},
      {"Sun, 06 Nov 1994 08:49:27 GMT", seconds(0)},
      {"Sat, 05 Nov 1994 08:49:37 GMT", seconds(0)},  // in the past
      {"Sun, 06 Dec 1994 08:49:37 GMT", seconds(10 + 30 * 86400)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 25:49:37 GMT", std::nullopt},
  };
  for (const auto& r : rows) {
    const auto got = RetryAfter(r.value, now);
    // Compares the optionals themselves, so an unreadable value and a wait of zero are different
    // results; the count is read only when there is one.
    EXPECT_EQ(got, r.want) << '"' << r.value << "\" gave " << (got ? std::to_string(got->count()) : "nothing");
  }
}

TEST(AcmeMessages, PollDelayHonoursRetryAfterWithinBoundsAndTheTimeLeft) {
  using std::chrono::milliseconds;
  const TimePoint now = FromUnixSeconds(784111767);  // 1994-11-06 08:49:27 UTC
  // Three minutes is far above kPollMax, so in the rows using it only Retry-After and the two
  // bounds decide the result.
  const auto plenty = std::chrono::steady_clock::duration(std::chrono::minutes(3));
  struct row {
    std::string retryAfter;
    std::chrono::steady_clock::duration left;
    std::chrono::steady_clock::duration want;
  };
  // The bounds apply first and the time left last. "0" is raised to 1 s and "3600" cut to 10 s,
  // while "3" with 2 s left gives 2 s. The time left also beats the minimum: no header with 250 ms
  // left gives 250 ms, not 1 s. A deadline already passed by a second gives zero, so a caller does
  // not get a negative duration.
  const std::vector<row> rows = {
      {"", plenty, seconds(1)},
      {"garbage", plenty, seconds(1)},
      {"0", plenty, seconds(1)},
      {"3", plenty, seconds(3)},
      {"10", plenty, seconds(10)},
      {"3600", plenty, seconds(10)},
      {"Sun, 06 Nov 1994 08:49:33 GMT", plenty, seconds(6)},
      {"Sun, 06 Nov 1994 09:49:27 GMT", plenty, seconds(10)},
      {"3", seconds(2), seconds(2)},
      {"", milliseconds(250), milliseconds(250)},
      {"5", seconds(0), seconds(0)},
      {"5", seconds(-1), seconds(0)},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(PollDelay(r.retryAfter, now, r.left), r.want)
        << '"' << r.retryAfter << "\" with " << std::chrono::duration_cast<milliseconds>(r.left).count() << " ms left";
  }
}

TEST(AcmeMessages, DirectoryNeedsItsThreeUrls) {
  struct row {
    std::string body;
    std::string error;  // empty: decodes
  };
  // Unused members such as revokeCert and meta must not stop decoding. An empty URL counts as a
  // missing one and is reported by name, while a URL of the wrong kind fails with only the common
  // prefix expected here.
  const std::vector<row> rows = {
      {R"({"newNonce":"https://ca/n","newAccount":"https://ca/a","newOrder":"https://ca/o",
          "revokeCert":"https://ca/r","meta":{"termsOfService":"https://ca/tos","profiles":{"shortlived":"6 days"}}})",
       ""},
      {"<html>", "invalid directory: "},
      {R"(["https://ca/n"])", "invalid directory: "},
      {R"({"newNonce":"https://ca/n","newAccount":"https://ca/a"})", "invalid directory: no newOrder URL"},
      {R"({"newNonce":"","newAccount":"https://ca/a","newOrder":"https://ca/o"})",
       "invalid directory: no newNonce URL"},
      {R"({"newNonce":5,"newAccount":"https://ca/a","newOrder":"https://ca/o"})", "invalid directory: "},
  };
  for (const auto& r : rows) {
    auto d = DecodeDirectory(r.body);
    if (r.error.empty()) {
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->newNonce, "https://ca/n");
      EXPECT_EQ(d->newAccount, "https://ca/a");
      EXPECT_EQ(d->newOrder, "https://ca/o");
    } else {
      ASSERT_FALSE(d) << r.body;
      EXPECT_TRUE(d.error().text().starts_with(r.error)) << d.error().text();
    }
  }
}

TEST(AcmeMessages, OrdersAndAuthorizationsKeepWhatTheClientUses) {
  // An order that failed still decodes: "invalid" is a status for the caller to judge, not a
  // decoding error. The nested error object arrives flattened to the same "type: detail" text that
  // ProblemText gives.
  auto o = DecodeOrder(R"({"status":"invalid","expires":"2026-01-01T00:00:00Z",
      "identifiers":[{"type":"ip","value":"203.0.113.7"}],"authorizations":["https://ca/authz/1"],
      "finalize":"https://ca/finalize/1","error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"nope"}})");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->status, "invalid");
  EXPECT_EQ(o->authorizations, std::vector<std::string>{"https://ca/authz/1"});
  EXPECT_EQ(o->finalize, "https://ca/finalize/1");
  EXPECT_EQ(o->certificate, "");
  EXPECT_EQ(o->error, "urn:ietf:params:acme:error:unauthorized: nope");

  auto a = DecodeAuthorization(R"({"status":"pending","identifier":{"type":"ip","value":"203.0.113.7"},
      "challenges":[{"type":"tls-alpn-01","url":"https://ca/chal/1","token":"t1","status":"pending"},
                    {"type":"http-01","url":"https://ca/chal/2","token":"t2","status":"invalid",
                     "error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}}]})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->status, "pending");
  EXPECT_EQ(a->identifierType, "ip");
  EXPECT_EQ(a->identifierValue, "203.0.113.7");
  // Asserted rather than expected, because the lines below index into the vector.
  ASSERT_EQ(a->challenges.size(), 2u);
  EXPECT_EQ(a->challenges[1].type, "http-01");
  EXPECT_EQ(a->challenges[1].url, "https://ca/chal/2");
  EXPECT_EQ(a->challenges[1].token, "t2");
  EXPECT_EQ(a->challenges[1].error, "urn:ietf:params:acme:error:connection: refused");
  EXPECT_EQ(a->challenges[0].error, "");

  struct row {
    std::string body;
    bool order;  // else authorization
    std::string error;
  };
  // Status is required of both objects. The other rows give a member that is present but of the
  // wrong kind, which is refused rather than skipped.
  const std::vector<row> bad = {
      {R"({"authorizations":[]})", true, "invalid order: no status"},
      {R"({"status":"ready","authorizations":"https://ca/authz/1"})", true, "invalid order: "},
      {"not json", true, "invalid order: "},
      {R"({"identifier":{"type":"ip","value":"1.2.3.4"}})", false, "invalid authorization: no status"},
      {R"({"status":"pending","challenges":{}})", false, "invalid authorization: challenges is not an array"},
      {R"({"status":"pending","challenges":[7]})", false, "invalid authorization: a challenge is not an object"},
      {R"({"status":"pending","identifier":"1.2.3.4"})", false, "invalid authorization: identifier is not an object"},
  };
  for (const auto& r : bad) {
    // A body that decodes leaves this text empty, which fails the check below, so a bad body that
    // is accepted is caught.
    const auto e = r.order ? (DecodeOrder(r.body) ? std::string() : DecodeOrder(r.body).error().text())
                           : (DecodeAuthorization(r.body) ? std::string() : DecodeAuthorization(r.body).error().text());
    EXPECT_TRUE(!e.empty() && e.starts_with(r.error)) << r.body << " gave \"" << e << '"';
  }
}

}  // namespace
}  // namespace vinu::home::certificates::acme
