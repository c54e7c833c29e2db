// A request as a handler sees it and the response it gives back, as plain data.
// Nothing here touches a socket, so handlers are tested by building a Request
// and looking at the Response.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http/headers.h"

namespace vinu::http {

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // request target as sent: path and query
  std::string path;      // percent-decoded path
  std::string rawPath;   // path as sent
  std::string rawQuery;  // after "?", undecoded; empty when there is none
  int version = 11;      // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;

  // The body, read before the handler runs, holding at most the server's
  // ServerOptions::maxBodyBytes bytes. When the client sent more, the server
  // stops reading, sets bodyTooLarge and closes the connection after the
  // response; read the body through LimitedBody to refuse such requests.
  std::string body;
  bool bodyTooLarge = false;

  std::string remoteAddress;  // the client's "ip:port" ("[v6]:port" for IPv6)
  std::string remoteIp;       // the client's IP address alone
  bool tls = false;           // arrived over TLS

  // First value of a query key, percent-decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
};

// The body when it fits in limit bytes; the error "http: request body too large"
// when it does not (or when the server already stopped reading it).
Result<std::string_view> LimitedBody(const Request& request, std::size_t limit);

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// A plain-text response: the message and a line feed as body, with
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
// An empty message gives a body of one line feed.
Response TextError(int status, std::string_view message = {});
// 404 with the body "404 page not found" and a line feed.
Response NotFound();
// A response with the given content type and body.
Response WithBody(int status, std::string_view contentType, std::string body);

// The reason phrase of a status code ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace vinu::http
