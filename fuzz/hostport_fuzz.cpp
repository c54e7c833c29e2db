// host:port and IP literals from outside: never crash; a split joins back to an
// address that splits the same way; an IP prints to text that parses back to it.
#include <cstdint>
#include <cstdlib>

#include "core/address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vinu::net;
  if (auto hp = SplitHostPort(text)) {
    auto again = SplitHostPort(JoinHostPort(hp->host, hp->port));
    if (!again || again->host != hp->host || again->port != hp->port) std::abort();
    (void)ParsePort(hp->port);
  }
  if (auto ip = IpAddress::Parse(text)) {
    auto back = IpAddress::Parse(ip->ToString());
    if (!back || !(*back == *ip)) std::abort();
    (void)ip->IsGlobalUnicast();
    (void)ip->IsSpecialPurpose4();
  }
  return 0;
}
