// URL parsing for the addresses operators and clients hand us (directory URLs,
// push endpoints, public URLs, object-store endpoints). Scheme is lower-cased;
// the path is percent-decoded with its raw form kept; the query stays raw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vinu::net {

struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // "mailto:x" style: everything after the scheme
  std::optional<std::string> user;      // decoded user name, when user information is present
  std::optional<std::string> password;  // decoded password, when given after ':'
  std::string host;      // host and optional port as written ("[::1]:443", "example.org")
  std::string path;      // decoded
  std::string rawPath;   // as written
  std::string rawQuery;  // without "?"
  bool forceQuery = false;  // "?" present with nothing after it
  std::string fragment;     // decoded, without "#"
  bool hasFragment = false;

  bool HasUserInfo() const { return user.has_value(); }
  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // Port text after the host's last colon, or empty.
  std::string Port() const;
  // scheme://host (the origin a browser would compute, ports kept as written).
  std::string Origin() const { return scheme + "://" + host; }
};

// Absolute URLs and relative references; errors for control characters, bad
// percent escapes, bad characters in the host, non-numeric ports and a scheme
// that does not start with a letter.
Result<Url> ParseUrl(std::string_view raw);

// Escapes every byte as %XX (upper-case hexadecimal) except the unreserved
// characters (A-Z a-z 0-9 - . _ ~) and those in keep: the one form that
// signatures over URLs agree on.
std::string PercentEncode(std::string_view s, std::string_view keep = {});

// Decodes %XX escapes (and, for query components, "+" as space).
Result<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);

// Reads the first value of a key from a raw query ("a=1&b=2"); absent keys and
// undecodable pairs give std::nullopt.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace vinu::net
