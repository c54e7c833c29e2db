// The trust record reader refuses or accepts any text without crashing, and
// what it accepts holds exactly one of the two trust values.
#include <cstdint>
#include <cstdlib>

#include "tools/keygen/invite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto trust = vinu::keygen::ParseTrustRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (trust && trust->CA.empty() == trust->Pin.empty()) std::abort();
  return 0;
}
