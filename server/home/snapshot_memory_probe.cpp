// For tests: runs -backup or -restore with the password on standard input,
// then looks through this process's own writable memory for the password.
// The password is given on the command line only XORed with 0xA5, so the
// needle itself never matches; "control" keeps an unwiped copy on purpose, to
// show that the search finds one.
//
//   vinu_snapshot_memory_probe backup  <needle hex> <home.json> <output>
//   vinu_snapshot_memory_probe restore <needle hex> <backup> <destination> <program dir>
//   vinu_snapshot_memory_probe control <needle hex>
// Prints the operation's outcome, then "copies N" (N copies found).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "home/snapshot_operations.h"

namespace {

constexpr std::uint8_t kMask = 0xA5;
constexpr std::uint64_t kLargestRegion = std::uint64_t{1} << 30;  // sanitizer shadow is larger

std::size_t countCopies(const std::vector<std::uint8_t>& masked) {
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY);
  if (mem < 0 || masked.empty()) return 0;
  std::vector<std::uint8_t> chunk(1 << 20);
  std::size_t copies = 0;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const auto dash = range.find('-');
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - begin > kLargestRegion) continue;
    // Chunks overlap by the needle's length so that no copy is cut in two.
    for (std::uint64_t at = begin; at < end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      const std::size_t n = static_cast<std::size_t>(got);
      for (std::size_t i = 0; i + masked.size() <= n; ++i) {
        if ((chunk[i] ^ kMask) != masked[0]) continue;
        std::size_t k = 1;
        while (k < masked.size() && (chunk[i + k] ^ kMask) == masked[k]) ++k;
        if (k == masked.size()) {
          ++copies;
          std::cerr << "copy at 0x" << std::hex << at + i << std::dec << " in " << line << "\n";
        }
      }
      if (n < masked.size() || at + n >= end) break;
      at += n - masked.size() + 1;
    }
  }
  ::close(mem);
  return copies;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  auto needle = vinu::HexDecode(argv[2]);
  if (!needle) return 2;
  vinu::Result<void> done;
  if (mode == "backup" && argc == 5) {
    done = vinu::home::createSnapshot(argv[3], argv[4]);
  } else if (mode == "restore" && argc == 6) {
    done = vinu::home::restoreSnapshot(argv[3], argv[4], argv[5]);
  } else if (mode == "control" && argc == 3) {
    auto password = vinu::home::backupPassword();
    if (!password) return 2;
    static std::string kept;  // never wiped
    kept.reserve(64);
    kept.assign(*password);
    vinu::crypto::SecureWipe(*password);
  } else {
    return 2;
  }
  std::cout << (done ? std::string("done") : done.error().text()) << "\n";
  std::cout << "copies " << countCopies(*needle) << "\n";
  return 0;
}
