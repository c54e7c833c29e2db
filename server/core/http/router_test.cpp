/*
 * Checks routing, pattern errors and the message helpers without a server. Requests are built by
 * hand and given to the dispatcher, and the chosen route's handler is called directly, so the test
 * sees the Response before a server would alter it. The message tests call the helpers on their
 * own, with no router involved.
 */
#include "core/http/router.h"

#include <gtest/gtest.h>

#include "core/http/internal/route_target.h"

namespace vinu::http {
namespace {

// Runs the route's handler on the calling thread. The target must hold a Handler, which the
// router's own 404 and 405 routes do as well; for any other kind the expectation fails and an
// empty Response is returned, so the remaining checks still run.
Response answer(const Route& route, const Request& req) {
  const auto* h = std::get_if<Handler>(&route.target().what);
  EXPECT_NE(h, nullptr);
  return h ? (*h)(req) : Response{};
}

Request requestFor(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(Router, ExactMethodAndPathRouting) {
  Router router;
  router.Handle("GET /ws", [](const Request&) { return WithBody(200, "text/plain", "ws"); })
      .Handle("POST /api/v1/access", [](const Request&) { return WithBody(200, "text/plain", "access"); })
      .Handle("GET /api/v1/access", [](const Request&) { return WithBody(200, "text/plain", "access-get"); });
  auto dispatch = router.Build();
  ASSERT_TRUE(dispatch);

  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  };
  const Case cases[] = {
      {"GET", "/ws", 200, "ws", ""},
      {"HEAD", "/ws", 200, "ws", ""},  // GET answers HEAD; the server drops the body
      {"POST", "/ws", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/api/v1/access", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"POST", "/api/v1/access", 200, "access", ""},
      {"GET", "/api/v1/access", 200, "access-get", ""},
      {"GET", "/ws/", 404, "404 page not found\n", ""},
      {"GET", "/WS", 404, "404 page not found\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"GET", "/api/v1/access/x", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Response r = answer((*dispatch)(requestFor(c.method, c.path)), requestFor(c.method, c.path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Rows other than the 405 ones expect an empty string, so a 200 or 404 that listed methods in
    // Allow would fail here.
    EXPECT_EQ(r.headers.Get("Allow"), c.allow);
    if (c.status >= 400) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Router, BadPatternsAreReportedByBuild) {
  const std::pair<std::string, std::string> cases[] = {
      {"/ws", "invalid route pattern: /ws"},
      {"GET", "invalid route pattern: GET"},
      {"GET ws", "invalid route pattern: GET ws"},
      {" /ws", "invalid route pattern:  /ws"},
      {"GET  /ws", "invalid route pattern: GET  /ws"},
      {"G(T /ws", "invalid route pattern: G(T /ws"},
  };
  for (const auto& [pattern, error] : cases) {
    // A fresh router for each pattern, because the first error sticks and would hide the later
    // ones.
    Router router;
    router.Handle(pattern, [](const Request&) { return Response{}; });
    auto built = router.Build();
    ASSERT_FALSE(built) << pattern;
    EXPECT_EQ(built.error().text(), error);
  }
  Router twice;
  twice.Handle("GET /a", [](const Request&) { return Response{}; });
  twice.Handle("GET /a", [](const Request&) { return Response{}; });
  // Build leaves the router unchanged, so calling it again below reports the same error.
  ASSERT_FALSE(twice.Build());
  EXPECT_EQ(twice.Build().error().text(), "duplicate route: GET /a");
}

TEST(Messages, PlainTextErrorsAndBodyLimit) {
  const Response empty = TextError(400);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "\n");
  EXPECT_EQ(empty.headers.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(empty.headers.Get("X-CONTENT-TYPE-OPTIONS"), "nosniff");
  EXPECT_EQ(NotFound().body, "404 page not found\n");
  EXPECT_EQ(NotFound().status, 404);

  Request r;
  r.body = std::string(10, 'x');
  // The limit is inclusive: ten bytes pass a limit of 10 and fail a limit of 9.
  EXPECT_EQ(LimitedBody(r, 10).value(), r.body);
  EXPECT_EQ(LimitedBody(r, 9).error().text(), "http: request body too large");
  // The flag overrides the size: ten bytes are far below 1000, yet the body is refused.
  r.bodyTooLarge = true;
  EXPECT_FALSE(LimitedBody(r, 1000));

  r.rawQuery = "room_hash=ab%20c&x=1";
  EXPECT_EQ(r.Query("room_hash"), "ab c");
  EXPECT_EQ(r.Query("missing"), std::nullopt);
}

TEST(Messages, HeadersIgnoreCaseAndKeepOrder) {
  Headers h;
  h.Add("X-Forwarded-For", "1.1.1.1");
  h.Add("x-forwarded-for", "2.2.2.2");
  h.Add("Host", "a");
  EXPECT_EQ(h.Get("X-FORWARDED-FOR"), "1.1.1.1");
  EXPECT_EQ(h.Values("x-forwarded-for"), (std::vector<std::string_view>{"1.1.1.1", "2.2.2.2"}));
  // Set replaces both earlier values, leaving this header and Host; removing Host then gives the
  // size of 1 checked last.
  h.Set("X-Forwarded-For", "3.3.3.3");
  EXPECT_EQ(h.Values("X-Forwarded-For"), (std::vector<std::string_view>{"3.3.3.3"}));
  h.Remove("HOST");
  EXPECT_FALSE(h.Has("Host"));
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace vinu::http
