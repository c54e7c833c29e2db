// The access state file is read at every start of the messenger, and the
// store writes back what it loaded with every change. Whatever the loader
// accepts must be a state the writer writes in a form the loader gives back
// unchanged, and written again to the same bytes.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.h"
#include "messenger/access.h"

namespace {

using namespace vinu::messenger;

const std::string kRoom(64, 'c');

std::string& folder() {
  static std::string dir;
  return dir;
}

void writeFile(const std::string& path, const char* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/vinu-fuzz-access-state-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  folder() = pattern;
  std::atexit([] { std::filesystem::remove_all(folder()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = folder() + "/state.json";
  writeFile(path, reinterpret_cast<const char*>(data), size);
  auto store = openAccess(path, kRoom, "", 0);
  if (!store) return 0;
  const accessState loaded = (*store)->snapshot();
  FUZZ_CHECK(loaded.version == 1 && loaded.room == kRoom);
  const std::string text = EncodeAccessState(loaded);

  writeFile(path, text.data(), text.size());
  auto again = openAccess(path, kRoom, "", 0);
  if (text.size() > kAccessMaxBytes) {
    // Escaping may grow a file near the limit past it; then it is refused
    // again rather than read in part.
    FUZZ_CHECK(!again);
    return 0;
  }
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK((*again)->snapshot() == loaded);
  FUZZ_CHECK(EncodeAccessState((*again)->snapshot()) == text);
  return 0;
}
