// URLs and query strings from outside: the parser never crashes, and the parts
// it returns describe the URL: put together again (decoded parts escaped
// afresh) they parse to the same parts, the host splits into the name and port
// that Hostname and Port report, and a query value found is one the query holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/url.h"
#include "fuzz_check.h"

namespace {

std::string assemble(const vinu::net::Url& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.host.empty() || u.user) {
      out += "//";
      if (u.user) {
        out += vinu::net::PercentEncode(*u.user);
        if (u.password) out += ":" + vinu::net::PercentEncode(*u.password);
        out += "@";
      }
      out += u.host;
    }
    out += u.rawPath;
  }
  if (!u.rawQuery.empty() || u.forceQuery) out += "?" + u.rawQuery;
  if (u.hasFragment) out += "#" + vinu::net::PercentEncode(u.fragment);
  return out;
}

bool sameParts(const vinu::net::Url& a, const vinu::net::Url& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.user == b.user && a.password == b.password &&
         a.host == b.host && a.path == b.path && a.rawPath == b.rawPath && a.rawQuery == b.rawQuery &&
         a.forceQuery == b.forceQuery && a.fragment == b.fragment && a.hasFragment == b.hasFragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vinu::net;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = ParseUrl(text)) {
    auto again = ParseUrl(assemble(*u));
    FUZZ_CHECK(again && sameParts(*u, *again));
    FUZZ_CHECK(PercentDecode(u->rawPath).value() == u->path);
    FUZZ_CHECK(!u->password || u->user);
    // The host is the name, then ":" and the port when there is one.
    const std::string port = u->Port();
    const std::string name = !u->host.empty() && u->host[0] == '[' ? "[" + u->Hostname() + "]" : u->Hostname();
    FUZZ_CHECK(u->host == name || u->host == name + ":" + port);
    for (char c : port) FUZZ_CHECK(c >= '0' && c <= '9');
    if (!u->scheme.empty()) {
      FUZZ_CHECK(u->scheme[0] >= 'a' && u->scheme[0] <= 'z');
      FUZZ_CHECK(u->Origin() == u->scheme + "://" + u->host);
    }
  }
  // The value found for a key is the decoded text after "<key>=" in one of
  // the pairs.
  const std::string_view key = text.substr(0, text.find('\n'));
  const std::string_view query = key.size() < text.size() ? text.substr(key.size() + 1) : std::string_view();
  if (auto value = QueryValue(query, key)) {
    bool found = false;
    std::string_view rest = query;
    while (!found) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      auto k = PercentDecode(pair.substr(0, eq), true);
      auto v = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      found = k && v && *k == key && *v == *value;
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
    FUZZ_CHECK(found);
  }
  return 0;
}
