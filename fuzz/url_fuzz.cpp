// URLs and query strings from outside never crash the parser.
#include <cstdint>

#include "core/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = vinu::net::ParseUrl(text)) {
    (void)u->Hostname();
    (void)u->Port();
    (void)vinu::net::QueryValue(u->rawQuery, "hash");
  }
  return 0;
}
