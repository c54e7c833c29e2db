#include "core/http/message.h"

#include "core/url.h"

namespace vinu::http {

std::optional<std::string> Request::Query(std::string_view key) const { return net::QueryValue(rawQuery, key); }

Result<std::string_view> LimitedBody(const Request& request, std::size_t limit) {
  if (request.bodyTooLarge || request.body.size() > limit) return Fail("http: request body too large");
  return std::string_view(request.body);
}

Response TextError(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body.reserve(message.size() + 1);
  r.body.append(message).push_back('\n');
  return r;
}

Response NotFound() { return TextError(404, "404 page not found"); }

Response WithBody(int status, std::string_view contentType, std::string body) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace vinu::http
