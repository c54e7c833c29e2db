/*
 * Overwrites secret strings before their memory is released, both when the map is emptied and when
 * a string outgrows its block.
 */
#include "home/snapshots/backup_entries.h"

#include "core/crypto.h"

namespace vinu::home::snapshots {

void backupEntries::wipe() {
  for (auto& [name, contents] : files) crypto::SecureWipe(contents);
  files.clear();
}

void AppendSecret(std::string& to, const char* data, std::size_t size) {
  if (to.size() + size > to.capacity()) {
    std::string grown;
    // Doubling spares repeated appends a copy each.
    grown.reserve(std::max(to.size() + size, to.capacity() * 2));
    grown.append(to);
    crypto::SecureWipe(to);
    to = std::move(grown);
  }
  to.append(data, size);
}

}  // namespace vinu::home::snapshots
