/*
 * Collects routes by path and method, then freezes them into a dispatcher that picks one for each
 * request. Registration records the first error instead of failing, and Build returns that error
 * or copies the routes into a table owned by the dispatcher. Routes added after Build therefore
 * need another Build to take effect. A lookup tries the path first, then the method, and falls
 * back to a prepared 404 or 405 route.
 */
#include "core/http/router.h"

#include <algorithm>
#include <memory>

namespace vinu::http {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "METHOD /path" with one space; the method a token, the path absolute.
bool splitPattern(std::string_view pattern, std::string& method, std::string& path) {
  // Only the first space separates, so in "GET  /ws" the path part starts with a space and fails
  // the check for a slash.
  const auto space = pattern.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  const auto m = pattern.substr(0, space);
  const auto p = pattern.substr(space + 1);
  if (!std::ranges::all_of(m, isTokenChar)) return false;
  if (p.empty() || p[0] != '/' || p.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  method.assign(m);
  path.assign(p);
  return true;
}

using MethodTable = std::vector<std::pair<std::string, Route>>;

// The Allow value: every registered method, plus HEAD where GET answers it,
// sorted so the header does not depend on registration order.
std::string allowList(const MethodTable& methods) {
  std::vector<std::string> names;
  for (const auto& [m, r] : methods) names.push_back(m);
  if (std::ranges::find(names, "GET") != names.end() && std::ranges::find(names, "HEAD") == names.end())
    names.emplace_back("HEAD");
  std::ranges::sort(names);
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

Router& Router::Handle(std::string_view pattern, Route route) {
  if (error_) return *this;
  std::string method, path;
  if (!splitPattern(pattern, method, path)) {
    error_ = Error("invalid route pattern: " + std::string(pattern));
    return *this;
  }
  // This may create the path's entry, but a new entry has no duplicate and gains a method below,
  // so Build never sees a path without methods.
  auto& methods = routes_[path];
  if (std::ranges::any_of(methods, [&](const auto& e) { return e.first == method; })) {
    error_ = Error("duplicate route: " + std::string(pattern));
    return *this;
  }
  methods.emplace_back(std::move(method), std::move(route));
  return *this;
}

Result<Dispatcher> Router::Build() const {
  if (error_) return Fail(*error_);

  struct PathEntry {
    MethodTable methods;
    Route notAllowed;
  };
  auto table = std::make_shared<std::map<std::string, PathEntry, std::less<>>>();
  for (const auto& [path, methods] : routes_) {
    Response refusal = TextError(405, "Method Not Allowed");
    refusal.headers.Set("Allow", allowList(methods));
    auto notAllowed = Route::Of([refusal](const Request&) { return refusal; });
    table->emplace(path, PathEntry{methods, std::move(notAllowed)});
  }
  auto notFound = Route::Of([](const Request&) { return NotFound(); });

  // Copies of the dispatcher share one table that is only read, which lets several threads look up
  // routes at once without a lock.
  return Dispatcher([table, notFound](const Request& head) -> Route {
    const auto it = table->find(head.path);
    if (it == table->end()) return notFound;
    const auto& methods = it->second.methods;
    auto pick = [&](std::string_view m) -> const Route* {
      for (const auto& [name, route] : methods)
        if (name == m) return &route;
      return nullptr;
    };
    if (const Route* r = pick(head.method)) return *r;
    // Comes second so that a route registered for HEAD itself wins over the GET one.
    if (head.method == "HEAD")
      if (const Route* r = pick("GET")) return *r;
    return it->second.notAllowed;
  });
}

}  // namespace vinu::http
