// Decoders refuse or accept without crashing; what they accept encodes back to
// input that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "core/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = vinu::Base64Decode(text)) {
    if (vinu::Base64Decode(vinu::Base64Encode(*d)).value() != *d) std::abort();
  }
  if (auto d = vinu::Base64UrlDecode(text)) {
    if (vinu::Base64UrlDecode(vinu::Base64UrlEncode(*d)).value() != *d) std::abort();
  }
  if (auto d = vinu::HexDecode(text)) {
    if (vinu::HexDecode(vinu::HexEncode(*d)).value() != *d) std::abort();
  }
  return 0;
}
