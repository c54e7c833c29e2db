#include "core/url.h"

#include <cctype>

#include "core/address.h"

namespace vinu::net {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int hexVal(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters allowed unescaped in a host name besides letters, digits and
// non-ASCII bytes: unreserved and sub-delimiters, ":" for the port and brackets
// for IPv6 literals.
bool hostCharOk(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

bool userInfoCharOk(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The first "]" ends the literal, as Hostname and Port read it; only a
    // port may follow.
    auto close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return Fail("invalid port \"" + std::string(port) + "\" after host");
    std::string_view literal = host.substr(1, close - 1);
    if (literal.find('%') == std::string_view::npos && !IpAddress::Parse(literal))
      return Fail("invalid IPv6 host");
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return Fail("invalid port \"" + std::string(port) + "\" after host");
  }
  for (char c : host) {
    if (!hostCharOk(c)) return Fail(std::string("invalid character \"") + c + "\" in host name");
  }
  auto decoded = PercentDecode(host);
  if (!decoded) return Fail(decoded.error());
  return std::string(host);
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

Result<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out.push_back(static_cast<char>(hexVal(s[i + 1]) << 4 | hexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  auto close = h.rfind(']');
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return std::string(h.substr(colon + 1));
}

Result<Url> ParseUrl(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }
  Url u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = PercentDecode(rest.substr(hash + 1));
    if (!frag) return Fail(frag.error());
    u.fragment = *frag;
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return u;

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s))));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // A relative path whose first segment holds a colon would read as a scheme.
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && rest.substr(0, colon).find('/') == std::string_view::npos)
      return Fail("first path segment in URL cannot contain colon");
  }

  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view hostPart = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      for (char c : userinfo) {
        if (!userInfoCharOk(c)) return Fail("invalid userinfo");
      }
      auto colon = userinfo.find(':');
      auto user = PercentDecode(userinfo.substr(0, colon));
      if (!user) return Fail(user.error());
      u.user = *user;
      if (colon != std::string_view::npos) {
        auto pass = PercentDecode(userinfo.substr(colon + 1));
        if (!pass) return Fail(pass.error());
        u.password = *pass;
      }
      hostPart = authority.substr(at + 1);
    }
    auto host = parseHost(hostPart);
    if (!host) return Fail(host.error());
    u.host = *host;
  }

  auto path = PercentDecode(rest);
  if (!path) return Fail(path.error());
  u.path = *path;
  u.rawPath = std::string(rest);
  return u;
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    return *v;
  }
  return std::nullopt;
}

}  // namespace vinu::net
