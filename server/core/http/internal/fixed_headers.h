// The server's own response fields (ServerOptions::responseHeaders) meet the
// fields of a handler's or a backend's answer: the answer's are added, except a
// field that repeats one of the server's with the same value, which is sent
// once. A doubled "X-Content-Type-Options: nosniff" reads as the list
// "nosniff, nosniff" to a client that joins repeated fields, and no longer
// matches the one value such a field may hold.
#pragma once

#include <string_view>

#include "core/http/headers.h"

namespace vinu::http::detail {

inline bool RepeatsServerField(const Headers& serverFields, std::string_view name, std::string_view value) {
  for (auto v : serverFields.Values(name))
    if (v == value) return true;
  return false;
}

}  // namespace vinu::http::detail
