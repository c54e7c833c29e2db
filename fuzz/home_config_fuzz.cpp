// home.json is written by hand: any text is refused or read, and what is read
// is written back by EncodeConfig as a file that reads the same again.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "home/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vinu;
  fuzz::WriteScratch(std::string_view(reinterpret_cast<const char*>(data), size));
  auto cfg = home::readConfig(fuzz::ScratchFile());
  if (!cfg) return 0;
  const std::string encoded = home::EncodeConfig(*cfg);
  fuzz::WriteScratch(encoded);
  auto again = home::readConfig(fuzz::ScratchFile());
  FUZZ_CHECK(again && home::EncodeConfig(*again) == encoded);
  return 0;
}
