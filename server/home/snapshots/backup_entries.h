// The files of a backup, by entry name ("/"-separated, relative to the state
// folder). They include the room's secrets, so their contents are overwritten
// with zeros when the map is destroyed.
#pragma once

#include <map>
#include <string>

namespace vinu::home::snapshots {

struct backupEntries {
  std::map<std::string, std::string> files;

  backupEntries() = default;
  backupEntries(backupEntries&&) noexcept = default;
  backupEntries& operator=(backupEntries&& other) noexcept {
    wipe();
    files = std::move(other.files);
    return *this;
  }
  backupEntries(const backupEntries&) = delete;
  backupEntries& operator=(const backupEntries&) = delete;
  ~backupEntries() { wipe(); }

  void wipe();
};

// Appends to a string that holds a secret: when it must grow, the old block
// is wiped before it is released.
void AppendSecret(std::string& to, const char* data, std::size_t size);

}  // namespace vinu::home::snapshots
