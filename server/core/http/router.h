// Exact-path routing on patterns written "METHOD /path":
//  - a request whose method and path match a pattern gets that route; a "GET"
//    pattern also answers "HEAD" (the response without its body);
//  - a path registered only for other methods gets 405 with an "Allow" header
//    listing them and the body "Method Not Allowed" and a line feed;
//  - any other path gets 404 with the body "404 page not found" and a line feed.
// Paths are compared after percent-decoding, byte for byte; there are no
// wildcards and no trailing-slash redirects.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/http/route.h"

namespace vinu::http {

class Router {
 public:
  // Registers a route. A malformed pattern or one registered twice is
  // remembered as an error that Build reports.
  Router& Handle(std::string_view pattern, Route route);
  Router& Handle(std::string_view pattern, Handler handler) { return Handle(pattern, Route::Of(std::move(handler))); }

  // The dispatcher for the routes registered so far, or the first registration
  // error ("invalid route pattern: ...", "duplicate route: ...").
  Result<Dispatcher> Build() const;

 private:
  // path -> (method -> route), methods in the order they were registered.
  std::map<std::string, std::vector<std::pair<std::string, Route>>, std::less<>> routes_;
  std::optional<Error> error_;
};

}  // namespace vinu::http
