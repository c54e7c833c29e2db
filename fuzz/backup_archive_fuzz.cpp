// A backup's archive is whatever its file decrypts to; a file made by hand
// with a known password can hold any bytes. Whatever is read names only plain
// relative paths and stays within the size limit.
#include <cstdint>

#include "fuzz_check.h"
#include "home/snapshots/archive_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vinu::home::snapshots;
  auto read = ReadArchive(vinu::ByteView(data, size));
  if (!read) return 0;
  std::size_t total = 0;
  for (const auto& [name, contents] : read->files) {
    FUZZ_CHECK(SafeEntryName(name));
    total += contents.size();
  }
  FUZZ_CHECK(read->files.size() <= kMaxEntries && total <= kMaxFileBytes);
  return 0;
}
